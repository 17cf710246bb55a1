/*
 * Builds the texts of a parsed URL from its record, which is never changed after parsing. Copies
 * of a Url share one record, so copying is cheap. Components come out still percent-encoded, and
 * href reuses host and pathname, so a change in those shows there too.
 */
#include "url/url.hpp"

#include "url/record.hpp"

namespace orvex::url {

// The record must not be null, as the getters dereference it unchecked.
Url::Url(std::shared_ptr<const Record> record) : record_(std::move(record)) {}

std::string Url::href() const {
  const Record& r = *record_;
  std::string out = r.scheme + ":";
  if (r.host) {
    out += "//";
    if (!r.username.empty() || !r.password.empty()) {
      out += r.username;
      if (!r.password.empty()) out += ":" + r.password;
      out += "@";
    }
    out += host();
  } else if (!r.opaque_path && r.path.size() > 1 && r.path.front().empty()) {
    // Without "/." the path "//x" would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (r.query) out += "?" + *r.query;
  if (r.fragment) out += "#" + *r.fragment;
  return out;
}

// The reference points into the record and lasts only as long as some Url holds it.
const std::string& Url::scheme() const { return record_->scheme; }

std::string Url::protocol() const { return record_->scheme + ":"; }

std::string Url::username() const { return record_->username; }

std::string Url::password() const { return record_->password; }

std::string Url::host() const {
  if (!record_->host) return "";
  if (!record_->port) return *record_->host;
  return *record_->host + ":" + std::to_string(*record_->port);
}

std::string Url::hostname() const { return record_->host.value_or(""); }

std::string Url::port() const {
  return record_->port ? std::to_string(*record_->port) : std::string();
}

// Each segment brings its own leading slash: {"a", ""} gives "/a/", and no segments give "".
std::string Url::pathname() const {
  if (record_->opaque_path) return *record_->opaque_path;
  std::string out;
  for (const std::string& segment : record_->path) out += "/" + segment;
  return out;
}

// An empty query gives "" just like a missing one, while href still writes the '?' for it.
std::string Url::search() const {
  const auto& query = record_->query;
  return query && !query->empty() ? "?" + *query : "";
}

std::string Url::hash() const {
  const auto& fragment = record_->fragment;
  return fragment && !fragment->empty() ? "#" + *fragment : "";
}

}  // namespace orvex::url
