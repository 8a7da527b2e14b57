#include "chat/profile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "records/json/codec.hpp"

namespace zelv_chat {

zelv::Result<std::unique_ptr<Profile>> Profile::start(const std::filesystem::path& folder) {
  const auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? fmt::format("trace-{}.json", stamp) : fmt::format("trace-{}-{}.json", stamp, n);
    const auto path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
      ::close(fd);
      break;
    }
    std::fputs("[\n", f);
    return std::unique_ptr<Profile>(new Profile(f, path));
  }
  return zelv::err("Failed to create trace file.");
}

Profile::~Profile() {
  std::fputs("\n]\n", file_);
  std::fclose(file_);
}

void Profile::span(std::string_view name, Clock::time_point begin, Clock::time_point end) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  std::string line = first_ ? "" : ",\n";
  first_ = false;
  line += "{\"name\":";
  zelv_records::json::append_json_string(line, name);
  line += fmt::format(",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":{},\"dur\":{}}}",
                      duration_cast<microseconds>(begin - origin_).count(),
                      duration_cast<microseconds>(end - begin).count());
  std::fputs(line.c_str(), file_);
}

}  // namespace zelv_chat
