/*
 * Uploads objects from readers and files, and supplies the option, part-size and reader helpers
 * that this needs. A file upload opens the file, fixes its size and type and joins the reader
 * path, which validates the options and lets putObjectCommon choose between a single request and
 * the multipart methods. A single request goes through putObjectNoChecksum, which prepares the
 * body, and putObjectDo, which sends it and reads the reply. File and SectionReader provide
 * positioned reads, so a body can be read again from its starting point.
 */
#include "s3client/put.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "rt/header.h"
#include "rt/text.h"
#include "s3client/client.h"
#include "s3client/errors.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

// Gives texts of the form "open name: No such file or directory"; e is an errno value.
rt::Error ErrnoError(const std::string& op, const std::string& name, int e) {
  return rt::Errorf("{} {}: {}", op, name, std::strerror(e));
}

// Feeds the hook a copy, so a receiver that keeps or changes the bytes never
// touches the upload's buffer.
class hookReader final : public rt::ReadSeeker {
 public:
  hookReader(std::shared_ptr<rt::Reader> source, std::shared_ptr<rt::Reader> hook)
      : source_(std::move(source)), hook_(std::move(hook)) {}
  rt::IOResult Read(std::span<char> p) override {
    auto r = source_->Read(p);
    // End of file is let through, so bytes that arrive together with it still reach the hook.
    // After a real read failure the hook is not called.
    if (!r.err.ok() && r.err != rt::ErrEOF()) return r;
    copy_.assign(p.data(), r.n);
    auto h = hook_->Read(std::span<char>(copy_.data(), copy_.size()));
    // A hook failure fails the read, so a progress receiver can stop an upload. Its byte count and
    // its end of file are ignored.
    if (!h.err.ok() && h.err != rt::ErrEOF()) return {r.n, h.err};
    return r;
  }
  // The source decides the position; the hook is asked just when the source cannot seek. With
  // neither able to, the call reports 0 and moves nothing.
  rt::Result<int64_t> Seek(int64_t offset, rt::Whence whence) override {
    if (auto* s = dynamic_cast<rt::Seeker*>(source_.get())) return s->Seek(offset, whence);
    if (auto* s = dynamic_cast<rt::Seeker*>(hook_.get())) return s->Seek(offset, whence);
    return 0;
  }

 private:
  std::shared_ptr<rt::Reader> source_, hook_;
  std::string copy_;
};

}  // namespace

// ---- options ----

http::Header PutObjectOptions::Header() const {
  http::Header h;
  h.Set("Content-Type", ContentType.empty() ? "application/octet-stream" : ContentType);
  if (!ContentEncoding.empty()) h.Set("Content-Encoding", ContentEncoding);
  if (!ContentDisposition.empty()) h.Set("Content-Disposition", ContentDisposition);
  if (!ContentLanguage.empty()) h.Set("Content-Language", ContentLanguage);
  if (!CacheControl.empty()) h.Set("Cache-Control", CacheControl);
  if (ServerSideEncryption) ServerSideEncryption->Marshal(h);
  if (!StorageClass.empty()) h.Set("X-Amz-Storage-Class", StorageClass);
  if (!WebsiteRedirectLocation.empty()) h.Set("X-Amz-Website-Redirect-Location", WebsiteRedirectLocation);
  // Names that are already service or standard headers are sent unchanged; others get the prefix,
  // so "color" becomes "X-Amz-Meta-color". This runs last, after the dedicated options have been
  // set.
  for (const auto& [k, v] : UserMetadata) {
    if (isAmzHeader(k) || isStandardHeader(k) || isStorageClassHeader(k)) {
      h.Set(k, v);
    } else {
      h.Set("X-Amz-Meta-" + k, v);
    }
  }
  return h;
}

// Stops at the first bad entry. Standard, encryption and storage-class names are refused as
// metadata, although Header() would pass standard and storage-class names on: this check has to
// run before it, as PutObjectWithContext does.
rt::Error PutObjectOptions::validate() const {
  for (const auto& [k, v] : UserMetadata) {
    if (!rt::ValidHeaderFieldName(k) || isStandardHeader(k) || isSSEHeader(k) || isStorageClassHeader(k)) {
      return ErrInvalidArgument(k + " unsupported user defined metadata name");
    }
    if (!rt::ValidHeaderFieldValue(v)) return ErrInvalidArgument(v + " unsupported user defined metadata value");
  }
  return {};
}

// Picks a part size that is a multiple of minPartSize and keeps the count within maxPartsCount.
// With made-up limits of 10 parts and a step of 5, size 52 gives q = 5 and a part size of 5, which
// needs 11 parts; the loop raises it to 10, giving 6 parts with 2 bytes in the last.
rt::Result<PartInfo> optimalPartInfo(int64_t objectSize) {
  // -1 stands for an unknown length and is planned as the largest object allowed.
  if (objectSize == -1) objectSize = maxMultipartPutObjectSize;
  if (objectSize > maxMultipartPutObjectSize) {
    return rt::Unexpected(ErrEntityTooLarge(objectSize, maxMultipartPutObjectSize, "", ""));
  }
  PartInfo p;
  int64_t q = objectSize / maxPartsCount;
  p.partSize = (q + minPartSize - 1) / minPartSize * minPartSize;
  // Sizes below maxPartsCount make q zero and so the part size zero; returning here avoids
  // dividing by it.
  if (p.partSize == 0) return p;
  // Never more than the service's part limit: the rounding up above can
  // leave one part too many for sizes just past a multiple of the limit.
  while ((objectSize + p.partSize - 1) / p.partSize > maxPartsCount) p.partSize += minPartSize;
  p.totalPartsCount = (objectSize + p.partSize - 1) / p.partSize;
  // The last part takes what the full parts leave, between 1 byte and a whole part.
  p.lastPartSize = objectSize - p.partSize * (p.totalPartsCount - 1);
  return p;
}

// ---- readers ----

rt::Result<std::shared_ptr<File>> File::Open(const std::string& name) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::Unexpected(ErrnoError("open", name, errno));
  return std::make_shared<File>(fd, name);
}

File::~File() {
  // Close sets the descriptor to -1, so an explicitly closed file is not closed twice.
  if (fd_ >= 0) ::close(fd_);
}

rt::Result<int64_t> File::Size() const {
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer stays with this file even if the name is
  // later reused.
  if (::fstat(fd_, &st) != 0) return rt::Unexpected(ErrnoError("stat", name_, errno));
  // Opening a directory read-only succeeds on POSIX systems, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return rt::Unexpected(ErrInvalidArgument(name_ + " is a directory."));
  return static_cast<int64_t>(st.st_size);
}

rt::IOResult File::Read(std::span<char> p) {
  // A zero-length read would return 0 and be mistaken for end of file.
  if (p.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, rt::ErrEOF()};
    // A read interrupted by a signal is tried again; other failures are reported.
    if (errno != EINTR) return {0, ErrnoError("read", name_, errno)};
  }
}

// Reads until the buffer is full, the file ends or a read fails, and returns the bytes gathered so
// far with the error. pread leaves the file's own position alone, so this does not disturb Read or
// Seek.
rt::IOResult File::ReadAt(std::span<char> p, int64_t offset) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::pread(fd_, p.data() + done, p.size() - done, offset + static_cast<int64_t>(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return {done, rt::ErrEOF()};
    } else if (errno != EINTR) {
      return {done, ErrnoError("read", name_, errno)};
    }
  }
  return {done, {}};
}

rt::Result<int64_t> File::Seek(int64_t offset, rt::Whence whence) {
  off_t r = ::lseek(fd_, offset, whence == rt::SeekStart ? SEEK_SET : whence == rt::SeekCurrent ? SEEK_CUR : SEEK_END);
  if (r < 0) return rt::Unexpected(ErrnoError("seek", name_, errno));
  return static_cast<int64_t>(r);
}

rt::Error File::Close() {
  if (fd_ < 0) return rt::Errorf("close {}: file already closed", name_);
  int r = ::close(fd_);
  // Cleared whether or not the close succeeded: the number may be reused by another open, and
  // closing it again would hit that file.
  fd_ = -1;
  return r == 0 ? rt::Error() : ErrnoError("close", name_, errno);
}

// off_ and limit_ are absolute positions in the source. The request is clipped to the section, so
// bytes past its end are never read even if the source has more.
rt::IOResult SectionReader::Read(std::span<char> p) {
  if (off_ >= limit_) return {0, rt::ErrEOF()};
  auto max = static_cast<size_t>(limit_ - off_);
  if (p.size() > max) p = p.first(max);
  auto r = src_->ReadAt(p, off_);
  off_ += static_cast<int64_t>(r.n);
  // Bytes that come with end of file are returned without it; the next call reports the end.
  if (r.err == rt::ErrEOF() && r.n > 0) r.err = {};
  return r;
}

// The offset is relative to the section, and off_ is not moved. For a section from 100 to 110,
// asking for 8 bytes at offset 6 reads 4 bytes from 106 and reports end of file.
rt::IOResult SectionReader::ReadAt(std::span<char> p, int64_t offset) {
  if (offset < 0 || offset >= limit_ - base_) return {0, rt::ErrEOF()};
  offset += base_;
  bool cut = false;
  if (static_cast<int64_t>(p.size()) > limit_ - offset) {
    p = p.first(static_cast<size_t>(limit_ - offset));
    cut = true;
  }
  auto r = src_->ReadAt(p, offset);
  // A clipped request cannot fill the caller's buffer, so the short count must come with end of
  // file.
  if (cut && r.err.ok()) r.err = rt::ErrEOF();
  return r;
}

rt::Result<int64_t> SectionReader::Seek(int64_t offset, rt::Whence whence) {
  int64_t base = whence == rt::SeekStart ? base_ : whence == rt::SeekCurrent ? off_ : limit_;
  // An unknown whence was treated as the end just above; it is refused here before off_ changes.
  if (whence != rt::SeekStart && whence != rt::SeekCurrent && whence != rt::SeekEnd) {
    return rt::Unexpected(rt::Error::New("Seek: invalid whence"));
  }
  // Positions before the section are refused, but ones past its end are allowed and make Read
  // report end of file. In a section from 100 to 110, -4 from the end sets off_ to 106 and returns
  // 6.
  if (base + offset < base_) return rt::Unexpected(rt::Error::New("Seek: invalid offset"));
  off_ = base + offset;
  return off_ - base_;
}

namespace {

// Lower-case extension (dot included) to type, from the system's table.
std::unordered_map<std::string, std::string> LoadMimeTypes() {
  std::unordered_map<std::string, std::string> out;
  std::ifstream in("/etc/mime.types");
  std::string line;
  // If the table cannot be opened the loop does not run, the map stays empty and lookups fall back
  // to the default type.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The first word is the type and the rest are extensions: "image/jpeg jpeg jpg" adds ".jpeg"
    // and ".jpg". emplace keeps the first type listed for an extension.
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) out.emplace("." + rt::ToLower(ext), type);
  }
  return out;
}

}  // namespace

std::string typeByFileName(const std::string& filePath) {
  // Loaded on the first call and kept for the life of the process, so later edits to the system
  // table go unnoticed.
  static const auto table = LoadMimeTypes();
  auto slash = filePath.find_last_of('/');
  // The directory part is removed first, so a dot in "/data.d/file" is not taken for an extension.
  std::string base = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  auto dot = base.find_last_of('.');
  if (dot == std::string::npos) return "application/octet-stream";
  // The last dot counts: "a.tar.GZ" is looked up as ".gz".
  auto it = table.find(rt::ToLower(base.substr(dot)));
  return it == table.end() ? "application/octet-stream" : it->second;
}

// True for a File that is not one of the standard streams, told apart by name. Those may be pipes
// or terminals, where positioned reads fail.
bool isReadAt(const rt::Reader* r) {
  auto* f = dynamic_cast<const File*>(r);
  if (!f) return false;
  return f->Name() != "/dev/stdin" && f->Name() != "/dev/stdout" && f->Name() != "/dev/stderr";
}

std::shared_ptr<rt::Reader> newHook(std::shared_ptr<rt::Reader> source, std::shared_ptr<rt::Reader> hook) {
  // Without a hook the source itself is returned, so its concrete type and its ability to seek are
  // kept.
  if (!hook) return source;
  return std::make_shared<hookReader>(std::move(source), std::move(hook));
}

// ---- uploads ----

UploadResult Client::PutObject(const std::string& bucketName, const std::string& objectName,
                               std::shared_ptr<rt::Reader> reader, int64_t objectSize, PutObjectOptions opts) {
  return PutObjectWithContext(rt::Background(), bucketName, objectName, std::move(reader), objectSize,
                              std::move(opts));
}

UploadResult Client::PutObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                          const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                          int64_t objectSize, PutObjectOptions opts) {
  // Metadata is validated before any body byte is read.
  if (auto e = opts.validate(); !e.ok()) return {0, e};
  return putObjectCommon(ctx, bucketName, objectName, std::move(reader), objectSize, opts);
}

UploadResult Client::FPutObject(const std::string& bucketName, const std::string& objectName,
                                const std::string& filePath, PutObjectOptions opts) {
  return FPutObjectWithContext(rt::Background(), bucketName, objectName, filePath, std::move(opts));
}

UploadResult Client::FPutObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                           const std::string& objectName, const std::string& filePath,
                                           PutObjectOptions opts) {
  // Bad names are refused before the file is opened.
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {0, e};
  auto file = File::Open(filePath);
  if (!file) return {0, file.error()};
  // Sizes are fixed here: bytes a writer adds later are not sent.
  auto size = (*file)->Size();
  if (!size) return {0, size.error()};
  // A type set by the caller wins; the file name is consulted just when none was given. opts is a
  // by-value copy, so the caller's options stay unchanged.
  if (opts.ContentType.empty()) opts.ContentType = typeByFileName(filePath);
  auto r = PutObjectWithContext(ctx, bucketName, objectName, *file, *size, std::move(opts));
  (void)(*file)->Close();  // read only: nothing a close could lose
  return r;
}

// The order of the tests matters. Google endpoints get a single request whatever the size, and so
// do known sizes below minPartSize. The V2 signer test precedes the length test, so
// putObjectMultipart receives unknown lengths as well.
UploadResult Client::putObjectCommon(const rt::Context& ctx, const std::string& bucketName,
                                     const std::string& objectName, std::shared_ptr<rt::Reader> reader, int64_t size,
                                     const PutObjectOptions& opts) {
  if (size > maxMultipartPutObjectSize) {
    return {0, ErrEntityTooLarge(size, maxMultipartPutObjectSize, bucketName, objectName)};
  }
  if (s3utils::IsGoogleEndpoint(EndpointURL())) {
    return putObjectNoChecksum(ctx, bucketName, objectName, std::move(reader), size, opts);
  }
  if (size >= 0 && size < minPartSize) {
    return putObjectNoChecksum(ctx, bucketName, objectName, std::move(reader), size, opts);
  }
  if (overrideSignerType_ == credentials::SignatureV2) {
    return putObjectMultipart(ctx, bucketName, objectName, std::move(reader), size, opts);
  }
  if (size < 0) return putObjectMultipartStreamNoLength(ctx, bucketName, objectName, std::move(reader), opts);
  return putObjectMultipartStream(ctx, bucketName, objectName, std::move(reader), size, opts);
}

UploadResult Client::putObjectNoChecksum(const rt::Context& ctx, const std::string& bucketName,
                                         const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                         int64_t size, const PutObjectOptions& opts) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return {0, e};
  // A negative, meaning unknown, length is accepted for Google endpoints and refused for others.
  if (size < 0 && !s3utils::IsGoogleEndpoint(EndpointURL())) {
    return {0, ErrEntityTooSmall(size, bucketName, objectName)};
  }
  if (size > 0 && isReadAt(reader.get())) {
    auto file = std::dynamic_pointer_cast<File>(reader);
    // Seeking by 0 just reports the current position, so the upload starts where the caller left
    // the file.
    auto pos = file->Seek(0, rt::SeekCurrent);
    if (!pos) return {0, ErrInvalidArgument(pos.error().Message())};
    // A section pins the start and the length: rewinding it returns to the caller's position, not
    // to the start of the file, and bytes beyond size stay out of the body.
    reader = std::make_shared<SectionReader>(file, *pos, size);
  }
  // The condition is evaluated before either branch moves the reader. Seekable bodies keep Seek
  // through the hook; the others are handed to streamBody.
  auto body = dynamic_cast<rt::Seeker*>(reader.get()) ? newHook(std::move(reader), opts.Progress)
                                                      : streamBody(std::move(reader), opts.Progress);
  // Both checksum arguments are empty because none is computed on this path.
  auto st = putObjectDo(ctx, bucketName, objectName, std::move(body), "", "", size, opts);
  if (!st) return {0, st.error()};
  return {size, {}};
}

rt::Result<ObjectInfo> Client::putObjectDo(const rt::Context& ctx, const std::string& bucketName,
                                           const std::string& objectName, std::shared_ptr<rt::Reader> reader,
                                           const std::string& md5Base64, const std::string& sha256Hex, int64_t size,
                                           const PutObjectOptions& opts) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return rt::Unexpected(e);
  RequestMetadata md;
  md.bucketName = bucketName;
  md.objectName = objectName;
  md.customHeader = opts.Header();
  md.contentBody = std::move(reader);
  md.contentLength = size;
  md.contentMD5Base64 = md5Base64;
  md.contentSHA256Hex = sha256Hex;
  auto r = executeMethod(ctx, "PUT", std::move(md));
  ResponseReleaser release{r.resp};
  // A failed call is reported before the status is looked at; after that, a status other than 200
  // becomes an error built from the response.
  if (!r.err.ok()) return rt::Unexpected(r.err);
  if (r.resp && r.resp->StatusCode != 200) {
    return rt::Unexpected(httpRespToErrorResponse(r.resp.get(), bucketName, objectName));
  }
  ObjectInfo info;
  if (r.resp) {
    info.ETag = trimEtag(r.resp->Header.Get("ETag"));
  }
  // The size is the one the caller passed in, not one taken from the reply.
  info.Size = size;
  return info;
}

}  // namespace tulvo::s3client
