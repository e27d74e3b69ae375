/*
 * Draws 16 random bytes from libsodium and returns them as unpadded base64url text, 22 characters
 * long.
 */
#include "relay/cid.h"

#include <sodium.h>

namespace nimbra::relay {
std::string make_cid() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char text[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}
}  // namespace nimbra::relay
