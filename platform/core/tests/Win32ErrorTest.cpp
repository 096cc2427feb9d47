// The errno table: each errno the services meet gives the code Windows gives for the same failure.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/SystemMessages.h"
#include "platform/Win32Error.h"

namespace {

struct Case {
  int err;
  DWORD code;
};

constexpr Case kCases[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_WRITE_PROTECT},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EIO, ERROR_IO_DEVICE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ESRCH, ERROR_INVALID_PARAMETER},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
};

TEST(Win32Error, EachErrnoGivesTheWindowsCodeAndThatCodeHasItsText) {
  for (const Case& c : kCases) {
    EXPECT_EQ(plat::Win32ErrorFromErrno(c.err), c.code) << "errno " << c.err;
    // Tools print the reason in words: a code the table gives must have its message.
    EXPECT_FALSE(plat::SystemMessageText(c.code).empty()) << "code " << c.code;
  }
}

TEST(Win32Error, AnErrnoOutsideTheTableGivesTheCallersChoice) {
  EXPECT_EQ(plat::Win32ErrorFromErrno(ECHILD), ERROR_GEN_FAILURE);
  EXPECT_EQ(plat::Win32ErrorFromErrno(ECHILD, ERROR_CANTWRITE), ERROR_CANTWRITE);
  // A known errno is never replaced by the caller's choice.
  EXPECT_EQ(plat::Win32ErrorFromErrno(ENOMEM, ERROR_CANTWRITE), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
