#include "url/url.hpp"

namespace orvex::url {

struct Url::Record {};

Url::Url(std::shared_ptr<const Record> record) : record_(std::move(record)) {}

Expected<Url> parse(std::string_view) { return Error("URL parser not built yet"); }

}  // namespace orvex::url
