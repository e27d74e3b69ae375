// Windows files carry ACLs, not permission bits: nothing to compare.
#include "main/tests/helpers.h"

namespace nimbra::shell {

std::optional<unsigned> testing::permission_bits(const std::filesystem::path&) { return std::nullopt; }

}  // namespace nimbra::shell
