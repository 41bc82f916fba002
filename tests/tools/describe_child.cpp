// A stand-in child program for tests: prints what it inherited, one line each,
// "fd N" for every open descriptor (not counting the one it uses to list them), then
// "env KEY=VALUE" for every environment entry.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
    std::printf("fd %s\n", name.c_str());
  }
  ::closedir(dir);
  for (char** e = environ; e && *e; ++e) std::printf("env %s\n", *e);
  return 0;
}
