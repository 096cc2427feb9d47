// Orvex::PathAPI: file-system calls behind one virtual operation each, so that tests can replace one.
// Paths are wide; "/" and "\" both separate. Stateless; safe to call from any thread.
// The handle-based calls of the Windows wrapper (file handles, directory-change reads, I/O cancelling, long
// path names) have no caller in the system and are not offered.
#pragma once
#include <string>

#include "platform/FileApi.h"
#include "platform/WinTypes.h"

namespace Orvex {

class PathAPI {
 public:
  virtual ~PathAPI() = default;
  // A non-empty path whose entry exists and is not a folder.
  virtual bool isFile(const std::wstring& path);
  virtual bool isDirectory(const std::wstring& path);
  // The path, links followed, is a regular file.
  virtual bool isRegularFile(const std::wstring& path);
  // Fendral::FileSystem::DeleteDirectoryContents.
  virtual bool deleteFolderContents(const std::wstring& pattern, bool recursive);
  // Fendral::FileSystem::CreateDirectoryPath: true when the folder exists afterwards.
  virtual bool createFolderPath(const std::wstring& path);
  // Fendral::FileSystem::RemoveDirectoryTree.
  virtual bool removeFolderTree(const std::wstring& path);
  // MoveFileW: fails when the target exists.
  virtual bool moveFile(const std::wstring& from, const std::wstring& to);
  // DeleteFileW: a file or a link, never a folder.
  virtual bool deleteFile(const std::wstring& path);
  // PathFindFileNameW: the text after the last separator (the whole text when there is none).
  virtual std::wstring findFileName(const std::wstring& path);
  // SleepEx: sleeps; returns 0.
  virtual DWORD sleepEx(DWORD milliseconds, bool alertable);
  virtual plat::FindHandle findFirstFile(const std::wstring& pattern, plat::FindData& data);
  virtual bool findNextFile(plat::FindHandle handle, plat::FindData& data);
  virtual bool findClose(plat::FindHandle handle);
  virtual DWORD getLastError();
  // The file's bytes, each widened to one character. false when the file cannot be opened or read.
  virtual bool readFile(const std::wstring& path, std::wstring& out);
  // Creates or truncates the file and writes the text, one byte per character, and a line end. false when
  // the file cannot be written or a character does not fit in a byte (then nothing is written).
  virtual bool writeFile(const std::wstring& path, const std::wstring& text);
};

}  // namespace Orvex
