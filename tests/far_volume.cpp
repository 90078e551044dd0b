// Loaded into the program by the end-to-end tests (LD_PRELOAD): every volume
// then reads as a FUSE file system, which the program treats as a far file
// server, whatever volume the tests' folders are on.
#include <dlfcn.h>
#include <sys/vfs.h>

extern "C" int statfs(const char* path, struct statfs* about) noexcept {
  using Statfs = int(const char*, struct statfs*);
  static const auto next = reinterpret_cast<Statfs*>(dlsym(RTLD_NEXT, "statfs"));
  const int result = next(path, about);
  if (result == 0) about->f_type = 0x65735546;  // FUSE_SUPER_MAGIC
  return result;
}
