// The strict info.json reader: any bytes must be read or refused without a
// crash, and a record it accepts must survive the writer and be read back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/wyxery/session_record.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<vqs::InfoJson> record = vqs::parse_info_json(text);
    if (!record) return 0;
    const std::string written = vqs::serialize_info_json(*record);
    const std::optional<vqs::InfoJson> again = vqs::parse_info_json(written);
    VQS_FUZZ_CHECK(again.has_value());
    VQS_FUZZ_CHECK(*again == *record);
    return 0;
}
