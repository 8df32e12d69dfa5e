#include "pkg/problemreport/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::problemreport {

base::Error tgzWriter::tarFail() {
  // A failure below the tar layer is the cause; libarchive only saw the callback fail.
  if (err_) return err_;
  const char* text = archive_error_string(a_);
  return fail(base::Errorf("tar: {}", text ? text : "write failed"));
}

base::Error allocatingWriter::Write(std::span<const char> data) {
  int64_t n = static_cast<int64_t>(data.size());
  if (auto err = alloc_.alloc(n)) return err;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(file_.fd(), data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : EIO;
      alloc_.free(n - static_cast<int64_t>(done));
      return SysError("write", file_.path(), e);
    }
    done += static_cast<size_t>(w);
  }
  return nullptr;
}

base::Result<std::unique_ptr<tgzWriter>> tgzWriter::New(allocatingWriter out) {
  std::unique_ptr<tgzWriter> w(new tgzWriter(out));
  if (deflateInit2(&w->zs_, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Unexpected(base::New("gzip: out of memory"));
  }
  w->zlive_ = true;
  w->a_ = archive_write_new();
  if (w->a_ == nullptr) return base::Unexpected(base::New("tar: out of memory"));
  // No blocking: libarchive would otherwise hold back up to 10 KiB and pad the end.
  if (archive_write_set_format_pax(w->a_) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(w->a_, 0) != ARCHIVE_OK ||
      archive_write_open(w->a_, w.get(), nullptr, &tgzWriter::writeCallback, nullptr) !=
          ARCHIVE_OK) {
    return base::Unexpected(w->tarFail());
  }
  return w;
}

tgzWriter::~tgzWriter() {
  if (!err_ && !closed_) err_ = base::New("archive is abandoned");
  // With err_ set the callback writes nothing more while libarchive shuts down.
  if (a_ != nullptr) {
    archive_write_close(a_);
    archive_write_free(a_);
  }
  if (zlive_) deflateEnd(&zs_);
}

ssize_t tgzWriter::writeCallback(struct archive*, void* self, const void* buf, size_t n) {
  auto* w = static_cast<tgzWriter*>(self);
  if (w->err_) return -1;
  w->zs_.next_in = static_cast<Bytef*>(const_cast<void*>(buf));
  w->zs_.avail_in = static_cast<uInt>(n);
  if (w->deflateOut(Z_NO_FLUSH)) return -1;
  return static_cast<ssize_t>(n);
}

base::Error tgzWriter::deflateOut(int flush) {
  if (err_) return err_;
  do {
    zs_.next_out = reinterpret_cast<Bytef*>(zbuf_.data());
    zs_.avail_out = static_cast<uInt>(zbuf_.size());
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return fail(base::New("gzip: deflate failed"));
    size_t have = zbuf_.size() - zs_.avail_out;
    if (have > 0) {
      if (auto err = out_.Write(std::span<const char>(zbuf_.data(), have))) return fail(err);
    }
  } while (zs_.avail_out == 0);
  return nullptr;
}

base::Error tgzWriter::WriteMember(File& f) {
  if (err_) return err_;
  if (closed_) return fail(base::New("archive is closed"));
  if (f.Size < 0) return fail(base::Errorf("{}: invalid size {}", f.Path, f.Size));
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, f.Path.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0400);
  archive_entry_set_uid(e, 0);
  archive_entry_set_gid(e, 0);
  archive_entry_set_size(e, f.Size);
  archive_entry_set_mtime(e, f.ModTime.UnixSeconds(), f.ModTime.Nanosecond());
  archive_entry_set_atime(e, f.AccessTime.UnixSeconds(), f.AccessTime.Nanosecond());
  archive_entry_set_ctime(e, f.ChangeTime.UnixSeconds(), f.ChangeTime.Nanosecond());
  int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  if (rc < ARCHIVE_WARN) return tarFail();

  // libarchive pads a short member with zeros and calls it success: count the bytes here.
  char buf[32 * 1024];
  int64_t left = f.Size;
  while (left > 0) {
    auto n = f.Read(std::span<char>(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf))));
    if (!n) {
      if (n.error() == base::EndOfStream) {
        return fail(
            base::Errorf("{}: content ended after {} of {} bytes", f.Path, f.Size - left, f.Size));
      }
      return fail(n.error());
    }
    la_ssize_t w = archive_write_data(a_, buf, *n);
    if (w != static_cast<la_ssize_t>(*n)) {
      return tarFail();
    }
    left -= static_cast<int64_t>(*n);
  }
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) {
    return tarFail();
  }
  return deflateOut(Z_SYNC_FLUSH);
}

base::Error tgzWriter::Close() {
  if (closed_) return err_;
  closed_ = true;
  // Closed even after a failure (the callback then refuses every write): in the fatal
  // state archive_write_free skips the close and leaks the client writer.
  base::Error tar_err = archive_write_close(a_) != ARCHIVE_OK || err_ ? tarFail() : nullptr;
  base::Error gz_err;
  if (!tar_err) {
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    gz_err = deflateOut(Z_FINISH);
  }
  archive_write_free(a_);
  a_ = nullptr;
  deflateEnd(&zs_);
  zlive_ = false;
  return tar_err ? tar_err : gz_err;
}

}  // namespace korvel::problemreport
