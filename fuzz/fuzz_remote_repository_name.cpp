// The repository name taken from `git remote get-url origin` output: any
// bytes give a name or none without a crash, and a name is the last path
// segment, so it is never empty and holds no '/' or ':'.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/wyxery/project.hpp"
#include "fuzz_check.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> name = vqs::remote_repository_name(text);
    if (!name) return 0;
    VQS_FUZZ_CHECK(!name->empty());
    VQS_FUZZ_CHECK(name->find('/') == std::string::npos);
    VQS_FUZZ_CHECK(name->find(':') == std::string::npos);
    VQS_FUZZ_CHECK(vqs::is_valid_utf8(*name));
    return 0;
}
