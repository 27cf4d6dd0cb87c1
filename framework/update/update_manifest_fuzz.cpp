// The updater's parsers of outside input: the release manifest, the minisign signature (plain and
// in base64 as the manifest carries it) and the public key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/update/minisign.h"
#include "framework/update/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tolvane::framework::parse_update_manifest(text);
  namespace ms = tolvane::framework::minisign;
  if (auto sig = ms::parse_signature(text)) {
    ms::PublicKey key;
    key.key_id = sig->key_id;
    (void)ms::verify(key, *sig, {data, size});
  }
  (void)ms::decode_signature(text);
  (void)ms::parse_public_key(text);
  (void)ms::decode_public_key(text);
  return 0;
}
