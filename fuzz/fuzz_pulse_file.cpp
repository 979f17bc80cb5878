// The pulse-file reader, through a real file: any bytes must load (as some
// records or none) without a crash, and what loads must come back unchanged
// after being written in the file's own form.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <vqs/pulse_file.hpp>
#include "fuzz_check.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "wyx/new_alarm/pulse_file_write.hpp"

namespace {

const std::filesystem::path& scratch_file() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("vqs-fuzz-pulse-" + std::to_string(vqs::platform::current_pid()) + ".json");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path& path = scratch_file();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!vqs::platform::write_file(path, text)) return 0;
    const vqs::PulseFileSnapshot loaded = vqs::load_pulse_file(path);

    const std::string written = vqs::pulse_file_text(loaded.records);
    if (!vqs::platform::write_file(path, written)) return 0;
    const vqs::PulseFileSnapshot again = vqs::load_pulse_file(path);
    VQS_FUZZ_CHECK(again.records == loaded.records);
    return 0;
}
