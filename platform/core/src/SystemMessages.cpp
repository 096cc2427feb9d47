// The system message texts for the Win32 codes that the system reports, as Windows words them.
#include "platform/SystemMessages.h"

#include "platform/LastError.h"
#include "platform/Text.h"

namespace plat {

// Finds the code by a linear search over a fixed table. A hit returns its text and leaves the last
// error untouched. Texts keep Windows' inserts as they are, so code 193 returns "%1 is not a valid
// Win32 application." with %1 unfilled.
std::wstring SystemMessageText(DWORD code) {
  struct Entry {
    DWORD code;
    const wchar_t* text;
  };
  // Entries are in ascending code order, though the linear search does not rely on that. A new
  // code may go anywhere, but a second entry for the same code would never be reached.
  static constexpr Entry kTable[] = {
      {0, L"The operation completed successfully.\r\n"},
      {1, L"Incorrect function.\r\n"},
      {2, L"The system cannot find the file specified.\r\n"},
      {3, L"The system cannot find the path specified.\r\n"},
      {4, L"The system cannot open the file.\r\n"},
      {5, L"Access is denied.\r\n"},
      {6, L"The handle is invalid.\r\n"},
      {8, L"Not enough memory resources are available to process this command.\r\n"},
      {13, L"The data is invalid.\r\n"},
      {14, L"Not enough memory resources are available to complete this operation.\r\n"},
      {17, L"The system cannot move the file to a different disk drive.\r\n"},
      {19, L"The media is write protected.\r\n"},
      {31, L"A device attached to the system is not functioning.\r\n"},
      {50, L"The request is not supported.\r\n"},
      {87, L"The parameter is incorrect.\r\n"},
      {109, L"The pipe has been ended.\r\n"},
      {112, L"There is not enough space on the disk.\r\n"},
      {122, L"The data area passed to a system call is too small.\r\n"},
      {126, L"The specified module could not be found.\r\n"},
      {127, L"The specified procedure could not be found.\r\n"},
      {145, L"The directory is not empty.\r\n"},
      {161, L"The specified path is invalid.\r\n"},
      {170, L"The requested resource is in use.\r\n"},
      {183, L"Cannot create a file when that file already exists.\r\n"},
      {193, L"%1 is not a valid Win32 application.\r\n"},
      {206, L"The filename or extension is too long.\r\n"},
      {223, L"The file size exceeds the limit allowed and cannot be saved.\r\n"},
      {234, L"More data is available.\r\n"},
      {259, L"No more data is available.\r\n"},
      {1012, L"The configuration registry key could not be read.\r\n"},
      {1013, L"The configuration registry key could not be written.\r\n"},
      {1117, L"The request could not be performed because of an I/O device error.\r\n"},
      {1295, L"The requested operation cannot be completed due to a disk quota violation.\r\n"},
      {1460, L"This operation returned because the timeout period expired.\r\n"},
      {1627, L"Function failed during execution.\r\n"},
      {1921, L"The name of the file cannot be resolved by the system.\r\n"},
      {4201, L"The instance name passed was not recognized as valid by a WMI data provider.\r\n"},
      {5023, L"The group or resource is not in the correct state to perform the requested operation.\r\n"},
  };
  for (const auto& e : kTable) {
    if (e.code == code) return e.text;
  }
  // No entry's text is empty, so an empty result always means the code was not found.
  SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
  return std::wstring();
}

// Because it goes through SystemMessageText, describing a code missing from the table also sets
// the thread's last error to 317. A caller that still needs an earlier last error must read it
// before this call.
std::string ErrorDescription(DWORD code) {
  std::string text = WideToUtf8Lossy(SystemMessageText(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The number is always included. Code 5 gives "Access is denied. (error 5)" once the "\r\n" is
  // stripped, code 0 gives "The operation completed successfully. (error 0)", and a code missing
  // from the table, such as 9999, gives just "error 9999".
  const std::string number = "error " + std::to_string(code);
  return text.empty() ? number : text + " (" + number + ")";
}

}  // namespace plat
