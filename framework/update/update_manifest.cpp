/*
 * Turns manifest text into an offer for one target. Limits on size and nesting come first, then
 * the parse, the common members, and last the target's own entry. The first problem ends the work
 * with its message, so a caller gets a complete offer or none.
 */
#include "framework/update/update_manifest.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace tolvane::framework {
namespace {

// A null member counts as absent: `"notes": null` gives an empty text, but `"version": null` is an
// error because version is required. A member of another type, such as `"notes": 5`, is refused
// even when optional.
std::expected<std::string, std::string> text_member(const nlohmann::json& object, const char* name, bool required) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    if (required) return std::unexpected(std::string("update manifest has no `") + name + "`");
    return std::string();
  }
  if (!it->is_string()) return std::unexpected(std::string("update manifest `") + name + "` is not a text");
  return it->get<std::string>();
}

}  // namespace

std::expected<UpdateOffer, std::string> parse_update_manifest(std::string_view text, std::string_view target) {
  if (text.size() > kManifestMaxBytes) return std::unexpected("update manifest is too large");
  if (!platform::json_nesting_within(text, kManifestMaxDepth)) return std::unexpected("update manifest is nested too deeply");
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an ordinary error.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("update manifest is not a JSON object");
  UpdateOffer offer;
  auto version = text_member(doc, "version", true);
  if (!version) return std::unexpected(version.error());
  offer.version = std::move(*version);
  auto notes = text_member(doc, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  offer.notes = std::move(*notes);
  auto pub_date = text_member(doc, "pub_date", false);
  if (!pub_date) return std::unexpected(pub_date.error());
  offer.pub_date = std::move(*pub_date);

  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return std::unexpected("update manifest has no `platforms`");
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("update manifest has no package for " + std::string(target));
  }
  auto url = text_member(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  if (!url->starts_with("https://")) return std::unexpected("update package address is not https: " + *url);
  offer.url = std::move(*url);
  auto signature = text_member(*entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  offer.signature = std::move(*signature);
  return offer;
}

}  // namespace tolvane::framework
