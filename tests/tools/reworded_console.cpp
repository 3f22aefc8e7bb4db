// Linked into a test build of pelstation: in the child for one device
// (pelstation --device ...), every line of the console text the update shows
// is reworded before it reaches the parent ("Erase OK." becomes
// "~ Erase OK.", "37 %" becomes "~ 37 %"); the child's own '@' lines pass as
// they are. A batch must record and show the same as with the console's own
// words: the parent follows the run by what the child tells it, not by the
// text a person reads.
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::FILE* parent_pipe;
std::string line;

ssize_t reword(void*, const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        line += bytes[i];
        if (bytes[i] != '\n') continue;
        if (line[0] != '@') line = "~ " + line;
        std::fwrite(line.data(), 1, line.size(), parent_pipe);
        std::fflush(parent_pipe);
        line.clear();
    }
    return static_cast<ssize_t>(size);
}

int close_pipe(void*) {
    if (!line.empty()) std::fwrite(line.data(), 1, line.size(), parent_pipe);
    return std::fclose(parent_pipe);
}

bool is_device_child() {
    std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (f == nullptr) return false;
    char text[256] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const size_t first = std::strlen(text) + 1;
    return first < n && std::strcmp(text + first, "--device") == 0;
}

// Before main: stdout becomes a stream that rewords into the real one.
[[gnu::constructor]] void reword_stdout() {
    if (!is_device_child()) return;
    parent_pipe = stdout;
    cookie_io_functions_t io{nullptr, reword, nullptr, close_pipe};
    if (std::FILE* reworded = fopencookie(nullptr, "w", io)) stdout = reworded;
}

}  // namespace
