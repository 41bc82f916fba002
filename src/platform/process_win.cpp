// Child processes on Windows: the same interface as the POSIX form (process.hpp) over
// CreateProcessW and anonymous pipes.
//
// A child inherits exactly its three standard handles (an explicit handle list), gets no
// console window of its own, and never sees FT8_ADMIN_TOKEN. A program name without a
// directory is looked up on PATH, trying the name and then the name with ".exe". There are
// no signals: terminate() and kill() both end the process (exit code 1).
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/win_text.hpp"
#include "process.hpp"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* WITHHELD_FROM_CHILDREN[] = {"FT8_ADMIN_TOKEN"};
constexpr DWORD TERMINATED_EXIT_CODE = 1;

std::string format_seconds(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

bool has_directory(const std::string& name) { return name.find_first_of("/\\:") != std::string::npos; }

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::filesystem::path utf8_path(const std::string& text) { return std::filesystem::path(win::widen(text)); }

std::string path_text(const std::filesystem::path& path) { return win::narrow(path.wstring()); }

std::optional<std::string> env_value(const std::vector<std::string>& env, const std::string& key) {
  std::optional<std::string> value;
  for (const auto& entry : env) {
    // Windows keys compare without regard to case ("Path").
    if (entry.size() > key.size() && entry[key.size()] == '=' &&
        _strnicmp(entry.c_str(), key.c_str(), key.size()) == 0) {
      value = entry.substr(key.size() + 1);
    }
  }
  return value;
}

// The file a program name names: as it stands when it holds a directory, else the first
// hit on PATH for the name and then for the name with ".exe"; nothing when there is none.
std::optional<std::string> resolve_program(const std::string& name, const std::optional<std::vector<std::string>>& env) {
  if (has_directory(name)) {
    if (is_file(utf8_path(name))) return name;
    if (is_file(utf8_path(name + ".exe"))) return name + ".exe";
    return std::nullopt;
  }
  std::optional<std::string> path = env ? env_value(*env, "PATH") : std::nullopt;
  if (!path) path = win::getenv_utf8("PATH");
  if (!path) return std::nullopt;
  std::vector<std::string> names{name};
  if (std::filesystem::path(name).extension().empty()) names.push_back(name + ".exe");
  for (const auto& file : names) {
    std::stringstream dirs(*path);
    std::string dir;
    while (std::getline(dirs, dir, ';')) {
      if (dir.empty()) continue;
      const std::filesystem::path candidate = utf8_path(dir) / utf8_path(file);
      if (is_file(candidate)) return path_text(candidate);
    }
  }
  return std::nullopt;
}

std::vector<std::string> child_environment(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& entry) {
    return std::any_of(std::begin(WITHHELD_FROM_CHILDREN), std::end(WITHHELD_FROM_CHILDREN), [&](const char* key) {
      const size_t n = std::strlen(key);
      return entry.size() > n && entry[n] == '=' && _strnicmp(entry.c_str(), key, n) == 0;
    });
  });
  return env;
}

// One argument quoted for the command line as the C runtime splits it again.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

Handle null_device(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr));
}

// A pipe whose write end the child inherits; the read end stays ours.
void open_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "pipe");
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  read_end = Handle(r);
  write_end = Handle(w);
}

enum class Stream { Null, Inherit };

// Starts the program with the given standard output and error handles (nullptr: the null
// device, or for standard error with `inherit_err` this process's own). Returns the process.
Handle spawn_raw(const Command& command, HANDLE out, HANDLE err, bool inherit_err) {
  if (command.argv.empty()) throw ProcessError("empty argument list");
  const auto program = resolve_program(command.argv[0], command.env);
  if (!program) throw ProcessError(command.argv[0] + ": " + win::error_text(ERROR_FILE_NOT_FOUND));

  Handle in_null = null_device(false);
  Handle out_null, err_null, err_dup;
  if (!out) {
    out_null = null_device(true);
    out = out_null.h;
  }
  if (!err) {
    if (inherit_err) {
      HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
      HANDLE dup = nullptr;
      if (own && own != INVALID_HANDLE_VALUE &&
          DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        err_dup = Handle(dup);
      }
    }
    if (!err_dup.h) err_null = null_device(true);
    err = err_dup.h ? err_dup.h : err_null.h;
  }

  // Only the three standard handles reach the child.
  HANDLE inherited[3] = {in_null.h, out, err};
  DWORD count = 3;
  if (err == out) count = 2;
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buffer(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof(HANDLE), nullptr,
                                 nullptr)) {
    throw ProcessError(command.argv[0] + ": " + win::error_text(GetLastError()));
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info);
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in_null.h;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = attrs;

  std::wstring line;
  for (size_t i = 0; i < command.argv.size(); ++i) {
    if (i) line += L' ';
    line += quote_argument(win::widen(i == 0 ? *program : command.argv[i]));
  }
  std::wstring block;
  for (const auto& entry : child_environment(command.env ? *command.env : current_environment())) {
    block += win::widen(entry);
    block += L'\0';
  }
  block += L'\0';
  const std::wstring application = win::widen(*program);
  const std::wstring directory = command.cwd ? command.cwd->wstring() : std::wstring();

  PROCESS_INFORMATION process{};
  const BOOL ok = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                 block.data(), directory.empty() ? nullptr : directory.c_str(), &info.StartupInfo,
                                 &process);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) throw ProcessError(command.argv[0] + ": " + win::error_text(error));
  CloseHandle(process.hThread);
  return Handle(process.hProcess);
}

// Reads a pipe to its end on a thread of its own.
std::thread drain(Handle& pipe, std::string& sink) {
  return std::thread([h = pipe.h, &sink] {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) sink.append(buffer, got);
  });
}

int exit_code_of(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

}  // namespace

ProcessResult run_captured(const Command& command, double timeout_seconds) {
  Handle out_read, out_write, err_read, err_write;
  open_pipe(out_read, out_write);
  open_pipe(err_read, err_write);
  Handle process = spawn_raw(command, out_write.h, err_write.h, false);
  out_write.reset();  // the child holds the only write ends now
  err_write.reset();

  ProcessResult result;
  std::thread out_reader = drain(out_read, result.out);
  std::thread err_reader = drain(err_read, result.err);
  const DWORD wait_ms = timeout_seconds > 0 ? static_cast<DWORD>(timeout_seconds * 1000.0 + 0.5) : INFINITE;
  const bool finished = WaitForSingleObject(process.h, wait_ms) == WAIT_OBJECT_0;
  if (!finished) {
    TerminateProcess(process.h, TERMINATED_EXIT_CODE);
    WaitForSingleObject(process.h, INFINITE);
    // A grandchild may still hold a pipe: stop the readers rather than wait for it.
    CancelSynchronousIo(reinterpret_cast<HANDLE>(out_reader.native_handle()));
    CancelSynchronousIo(reinterpret_cast<HANDLE>(err_reader.native_handle()));
  }
  out_reader.join();
  err_reader.join();
  if (!finished) {
    throw ProcessTimeout("Command '" + command.argv[0] + "' timed out after " + format_seconds(timeout_seconds) +
                         " seconds");
  }
  result.exit_code = exit_code_of(process.h);
  return result;
}

Child Child::spawn(const Command& command, Output output, bool inherit_stderr) {
  Child child;
  Handle out_read, out_write;
  if (output == Output::Pipe) open_pipe(out_read, out_write);
  Handle process = spawn_raw(command, out_write.h, nullptr, inherit_stderr);
  out_write.reset();
  child.process_ = process.release();
  child.pid_ = static_cast<pid_t>(GetProcessId(child.process_));
  if (out_read.h) {
    child.out_fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(out_read.h), _O_RDONLY | _O_BINARY);
    if (child.out_fd_ >= 0) out_read.release();
  }
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    process_ = std::exchange(other.process_, nullptr);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

Child::~Child() {
  close_output();
  if (process_) {
    if (!exit_code_) {
      TerminateProcess(process_, TERMINATED_EXIT_CODE);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
  }
  process_ = nullptr;
  pid_ = -1;
}

void Child::close_output() {
  if (out_fd_ >= 0) _close(out_fd_);
  out_fd_ = -1;
}

size_t Child::read_some(char* buffer, size_t size) {
  if (out_fd_ < 0) return 0;
  const int got = _read(out_fd_, buffer, static_cast<unsigned>(std::min<size_t>(size, 1 << 30)));
  if (got >= 0) return static_cast<size_t>(got);
  if (errno == EPIPE) return 0;  // the child closed its end
  throw std::system_error(errno, std::generic_category(), "read");
}

bool Child::running() {
  if (!process_ || exit_code_) return false;
  if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
    exit_code_ = exit_code_of(process_);
    return false;
  }
  return true;
}

void Child::terminate() {
  if (running()) TerminateProcess(process_, TERMINATED_EXIT_CODE);
}

void Child::kill() { terminate(); }

std::optional<int> Child::wait_for(double seconds) {
  if (!process_) return exit_code_;
  if (!exit_code_) {
    const DWORD ms = seconds <= 0 ? 0 : static_cast<DWORD>(seconds * 1000.0 + 0.5);
    if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return std::nullopt;
    exit_code_ = exit_code_of(process_);
  }
  return exit_code_;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    if (*e == L'=') continue;  // the per-drive current directories ("=C:=C:\...")
    env.push_back(win::narrow(e));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

std::vector<std::string> with_env(std::vector<std::string> env, const std::string& key, const std::string& value) {
  std::erase_if(env, [&](const std::string& e) {
    return e.size() > key.size() && e[key.size()] == '=' && _strnicmp(e.c_str(), key.c_str(), key.size()) == 0;
  });
  env.push_back(key + "=" + value);
  return env;
}

std::optional<std::filesystem::path> which(const std::string& name) {
  if (has_directory(name)) return std::nullopt;
  auto found = resolve_program(name, std::nullopt);
  if (!found) return std::nullopt;
  return utf8_path(*found);
}

}  // namespace quillmere
