// Digests, XML reading and header classes shared by the operations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "rt/error.h"
#include "rt/io.h"
#include "s3client/http/message.h"

namespace tulvo::s3client {

inline constexpr std::string_view emptySHA256Hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The bucket name's error, else the object name's.
rt::Error checkBucketAndObjectNames(std::string_view bucketName, std::string_view objectName);

// One leading and one trailing double quote removed.
std::string trimEtag(std::string etag);

std::string sum256Hex(std::string_view data);
std::string sumMD5Base64(std::string_view data);

// A document answer (a listing, a configuration, a result) is read whole
// but only so far: a server that never ends its body must not fill memory.
inline constexpr int64_t kDocumentAtMost = int64_t{64} << 20;
// The whole body when it holds at most atMost bytes, else an error.
rt::ReadAllResult readBodyAtMost(rt::Reader& body, int64_t atMost = kDocumentAtMost);

// Reads one XML element from body. An empty body gives rt::ErrEOF(); text
// that is not XML gives a syntax error. Whitespace-only text is kept.
struct XMLDocument {
  pugi::xml_document doc;
  pugi::xml_node Root() const { return doc.document_element(); }
};
rt::Result<std::shared_ptr<XMLDocument>> xmlDecodeDocument(rt::Reader& body);
// Reads the root and hands it to fill, which reports a mismatch as an
// error; the element's local name (without prefix) must be rootName when
// rootName is not empty.
rt::Error xmlDecoder(rt::Reader& body, std::string_view rootName, const std::function<rt::Error(pugi::xml_node)>& fill);
// The text of the first child with this local name ("" when absent).
std::string xmlChildText(pugi::xml_node n, std::string_view localName);
std::string_view xmlLocalName(pugi::xml_node n);

// XML text with the escapes byte-stable request bodies use.
std::string xmlEscape(std::string_view s);

http::Header cloneHeader(const http::Header& h);
http::Header filterHeader(const http::Header& h, const std::vector<std::string>& names);
const std::vector<std::string>& defaultFilterKeys();
bool isStandardHeader(std::string_view name);
bool isStorageClassHeader(std::string_view name);
bool isSSEHeader(std::string_view name);
bool isAmzHeader(std::string_view name);

}  // namespace tulvo::s3client
