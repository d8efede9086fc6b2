#include "controller/platform/audio_mp3.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <mpg123.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// libmpg123 is the decoder SDL2_mixer itself is built on, so it is always installed beside it.
// The build links only SDL2_mixer; the decoder's entry points are looked up once at run time.
struct Mpg123Api {
  decltype(&::mpg123_init) init = nullptr;
  decltype(&::mpg123_new) make = nullptr;
  decltype(&::mpg123_delete) destroy = nullptr;
  decltype(&::mpg123_param) param = nullptr;
  decltype(&::mpg123_format_none) format_none = nullptr;
  decltype(&::mpg123_format) format = nullptr;
  decltype(&::mpg123_rates) rates = nullptr;
  decltype(&::mpg123_open_fd) open_fd = nullptr;
  decltype(&::mpg123_getformat) getformat = nullptr;
  decltype(&::mpg123_read) read = nullptr;
  decltype(&::mpg123_close) close = nullptr;
  decltype(&::mpg123_strerror) strerror = nullptr;
  decltype(&::mpg123_plain_strerror) plain_strerror = nullptr;
  std::string load_error;  // empty when every entry point was found
};

template <class Fn>
void Bind(void* lib, const char* name, Fn& fn, std::string& error) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  if (!fn && error.empty()) error = std::string("libmpg123: missing ") + name;
}

Mpg123Api LoadApi() {
  Mpg123Api api;
  void* lib = ::dlopen("libmpg123.so.0", RTLD_NOW | RTLD_LOCAL);  // kept for the whole process
  if (!lib) {
    const char* why = ::dlerror();
    api.load_error = why ? why : "libmpg123.so.0 cannot be loaded";
    return api;
  }
  std::string& e = api.load_error;
  Bind(lib, "mpg123_init", api.init, e);
  Bind(lib, "mpg123_new", api.make, e);
  Bind(lib, "mpg123_delete", api.destroy, e);
  Bind(lib, "mpg123_param", api.param, e);
  Bind(lib, "mpg123_format_none", api.format_none, e);
  Bind(lib, "mpg123_format", api.format, e);
  Bind(lib, "mpg123_rates", api.rates, e);
  Bind(lib, "mpg123_open_fd", api.open_fd, e);
  Bind(lib, "mpg123_getformat", api.getformat, e);
  Bind(lib, "mpg123_read", api.read, e);
  Bind(lib, "mpg123_close", api.close, e);
  Bind(lib, "mpg123_strerror", api.strerror, e);
  Bind(lib, "mpg123_plain_strerror", api.plain_strerror, e);
  if (e.empty() && api.init() != MPG123_OK) e = "libmpg123: initialisation failed";
  return api;
}

// Loaded on first use; written once, read-only afterwards. Never destroyed: the audio thread may
// still be decoding while the process exits.
const Mpg123Api& Api() {
  static const Mpg123Api* api = new Mpg123Api(LoadApi());
  return *api;
}

constexpr std::size_t kBytesPerFrame = 2 * sizeof(std::int16_t);

class Mp3Source final : public PcmSource {
 public:
  Mp3Source(int fd, mpg123_handle* handle, int rate) : fd_(fd), handle_(handle), rate_(rate) {}
  ~Mp3Source() override {
    Api().close(handle_);
    Api().destroy(handle_);
    ::close(fd_);
  }

  int rate() const override { return rate_; }

  std::size_t Read(std::int16_t* out, std::size_t frames) override {
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    std::size_t wanted = frames * kBytesPerFrame;
    std::size_t got = 0;
    while (!ended_ && got < wanted) {
      std::size_t done = 0;
      int rc = Api().read(handle_, bytes + got, wanted - got, &done);
      got += done;
      // The output format is fixed before playback, so a format notice carries no change.
      if (rc == MPG123_NEW_FORMAT) continue;
      if (rc != MPG123_OK || done == 0) ended_ = true;  // end of stream, or damage past repair
    }
    return got / kBytesPerFrame;  // a partial frame at the very end is dropped
  }

 private:
  const int fd_;
  mpg123_handle* const handle_;
  const int rate_;
  bool ended_ = false;  // touched only by the reading thread
};

Mp3Result Fail(Mp3Failure failure, std::string error) {
  Mp3Result r;
  r.failure = failure;
  r.error = std::move(error);
  return r;
}

// Every rate the decoder knows, always as signed 16-bit stereo (mono files are doubled).
void FixOutputFormat(const Mpg123Api& api, mpg123_handle* h) {
  api.param(h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_STEREO, 0);
  api.format_none(h);
  const long* rates = nullptr;
  std::size_t count = 0;
  api.rates(&rates, &count);
  for (std::size_t i = 0; i < count; ++i) api.format(h, rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
}

Mp3Result Decode(int fd) {
  const Mpg123Api& api = Api();
  if (!api.load_error.empty()) return Fail(Mp3Failure::kDecode, api.load_error);
  int err = MPG123_OK;
  mpg123_handle* h = api.make(nullptr, &err);
  if (!h) return Fail(Mp3Failure::kDecode, api.plain_strerror(err));
  FixOutputFormat(api, h);
  long rate = 0;
  int channels = 0, encoding = 0;
  if (api.open_fd(h, fd) != MPG123_OK || api.getformat(h, &rate, &channels, &encoding) != MPG123_OK) {
    std::string why = api.strerror(h);
    api.close(h);
    api.destroy(h);
    return Fail(Mp3Failure::kDecode, why);
  }
  Mp3Result r;
  r.source = std::make_unique<Mp3Source>(fd, h, static_cast<int>(rate));
  return r;
}

}  // namespace

Mp3Result OpenMp3(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Mp3Failure::kOpen, "open " + path + ": " + std::strerror(errno));
  Mp3Result r = Decode(fd);
  if (r.failure != Mp3Failure::kNone) ::close(fd);
  return r;
}

}  // namespace platform
