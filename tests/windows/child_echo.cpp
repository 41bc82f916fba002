// A stand-in child program for the Windows process tests: prints its arguments (as the C
// runtime split them from the command line, in UTF-8), one per line, then
// "token=<FT8_ADMIN_TOKEN or ->" and its working directory; writes "err" to standard error.
// "--exit N" ends with code N, "--sleep S" waits S seconds first, "--stream N" prints N
// lines of 1000 bytes.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

static std::string narrow(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int code = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = narrow(argv[i]);
    if (arg == "--exit" && i + 1 < argc) code = _wtoi(argv[i + 1]);
    if (arg == "--sleep" && i + 1 < argc) Sleep(static_cast<DWORD>(_wtoi(argv[i + 1]) * 1000));
    if (arg == "--stream" && i + 1 < argc) {
      const std::string line(999, 'x');
      for (int n = _wtoi(argv[i + 1]); n > 0; --n) std::printf("%s\n", line.c_str());
    }
    std::printf("%s\n", arg.c_str());
  }
  wchar_t token[256];
  std::printf("token=%s\n", GetEnvironmentVariableW(L"FT8_ADMIN_TOKEN", token, 256) ? narrow(token).c_str() : "-");
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  std::printf("cwd=%s\n", narrow(cwd).c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "err\n");
  return code;
}
