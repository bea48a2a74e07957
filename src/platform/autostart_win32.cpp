#include <vector>

#include "platform/autostart.h"
#include "platform/win32_util.h"

namespace vantrel::platform {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Vantrel";

Error registryError(const char* what, LONG code) {
  return Error::fromCode(win32::errorCode(static_cast<DWORD>(code)),
                         std::string(what) + "：" + win32::errorText(static_cast<DWORD>(code)));
}

std::wstring modulePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring currentFolder() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(n, L'\0');
  n = ::GetCurrentDirectoryW(n, folder.data());
  folder.resize(n);
  return folder;
}

std::wstring systemFolder() {
  wchar_t buffer[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring(L"C:\\Windows\\System32");
}

}  // namespace

Status setAutostart(bool on) {
  HKEY key = nullptr;
  LONG opened = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr,
                                  &key, nullptr);
  if (opened != ERROR_SUCCESS) return fail(registryError("无法打开开机启动项", opened));
  LONG done = ERROR_SUCCESS;
  if (on) {
    // A Run entry cannot ask for a minimised window itself; cmd's start can,
    // and /D keeps the folder so ./workflows resolves as when started by hand.
    const std::wstring exe = modulePath();
    const std::wstring command = L"\"" + systemFolder() + L"\\cmd.exe\" /c start \"Vantrel\" /min /D \"" +
                                 currentFolder() + L"\" \"" + exe + L"\"";
    done = ::RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  } else {
    done = ::RegDeleteValueW(key, kValueName);
    if (done == ERROR_FILE_NOT_FOUND) done = ERROR_SUCCESS;
  }
  ::RegCloseKey(key);
  if (done != ERROR_SUCCESS) return fail(registryError(on ? "无法写入开机启动项" : "无法删除开机启动项", done));
  return {};
}

Result<std::optional<std::string>> autostartCommand() {
  wchar_t buffer[4096];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  LONG got = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, &type, buffer, &size);
  if (got == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  if (got != ERROR_SUCCESS) return fail(registryError("无法读取开机启动项", got));
  return std::optional<std::string>(win32::narrow(std::wstring_view(buffer, size / sizeof(wchar_t) - 1)));
}

}  // namespace vantrel::platform
