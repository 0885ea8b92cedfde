// The XML bodies an S3 server sends: listings (both versions), multipart
// uploads and parts, error bodies and the bucket-notification document. The
// first byte picks the decoder, the rest is the body as read from the wire.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rt/io.h"
#include "s3client/errors.h"
#include "s3client/listen.h"
#include "s3client/listing.h"
#include "s3client/notification.h"
#include "s3client/utils.h"

namespace s3 = tulvo::s3client;
namespace rt = tulvo::rt;

namespace {

template <class Page>
void Listing(const std::string& body, rt::Error (*decode)(pugi::xml_node, Page*)) {
  rt::StringReader r(body);
  Page page;
  (void)s3::xmlDecoder(r, "", [&](pugi::xml_node root) { return decode(root, &page); });  // only survival counts
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: Listing<s3::ListBucketResult>(body, s3::decodeListBucketResult); break;
    case 1: Listing<s3::ListBucketV2Result>(body, s3::decodeListBucketV2Result); break;
    case 2: Listing<s3::ListMultipartUploadsResult>(body, s3::decodeListMultipartUploadsResult); break;
    case 3: Listing<s3::ListObjectPartsResult>(body, s3::decodeListObjectPartsResult); break;
    case 4: {
      rt::StringReader r(body);
      s3::ErrorResponse er;
      (void)s3::decodeErrorXML(r, &er);  // only survival counts
      break;
    }
    case 5: {
      rt::StringReader r(body);
      auto n = s3::decodeBucketNotification(r);
      // What decodes writes out and reads back to the same document.
      if (n.has_value()) {
        const std::string written = s3::encodeBucketNotification(*n);
        rt::StringReader again(written);
        auto m = s3::decodeBucketNotification(again);
        if (!m.has_value() || s3::encodeBucketNotification(*m) != written) __builtin_trap();
      }
      break;
    }
    case 6: (void)s3::decodeNotificationLine(body); break;  // one line of a listen stream
  }
  return 0;
}
