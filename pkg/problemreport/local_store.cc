/*
 * Builds a store from its options and runs each report from first member to finished archive.
 * Members go through the tar and gzip writer into a hidden file, with the bytes charged to the
 * store's allocator. Finalize either discards a spoiled archive or pushes, renames and prunes.
 */
#include "pkg/problemreport/local_store.h"

#include <unistd.h>

#include "pkg/problemreport/archive_writer.h"

namespace korvel::problemreport {

LocalStoreOption WithRegistry(std::shared_ptr<Registry> registry) {
  return [r = std::move(registry)](LocalStoreOps& o) { o.registry = r; };
}

LocalStoreOption WithContext(base::Context ctx) {
  return [c = std::move(ctx)](LocalStoreOps& o) { o.ctx = c; };
}

LocalStore::LocalStore(std::string path, LocalStoreOps ops)
    : ops_(std::move(ops)), dir_(std::move(path)), allocator_(dir_, dir_.getUsage()) {}

std::shared_ptr<LocalStore> NewLocalStore(std::string path, std::vector<LocalStoreOption> opts) {
  LocalStoreOps ops;
  for (auto& o : opts) o(ops);
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<LocalStore> s(new LocalStore(std::move(path), std::move(ops)));
  s->dir_.cleanup();
  return s;
}

void LocalStore::SetQuota(int64_t limit) { allocator_.setLimit(limit); }

void LocalStore::SetFilePrefix(std::string prefix) { dir_.setPrefix(std::move(prefix)); }

void LocalStore::Close() { dir_.cleanup(); }

class report : public Report {
 public:
  // Sharing ownership keeps the directory and allocator alive as long as the report.
  explicit report(std::shared_ptr<LocalStore> store) : store_(std::move(store)) {}

  base::Error Add(File& f) override {
    if (closed_) return finalized();
    if (!file_) {
      auto file = store_->dir_.create();
      if (!file) return file.error();
      auto w = tgzWriter::New(allocatingWriter(**file, store_->allocator_));
      if (!w) {
        store_->dir_.deleteFile((*file)->path());
        return w.error();
      }
      // Both members are set only once creation has worked, so file_ being set implies a usable
      // writer_. Moving the pointer leaves the OSFile itself where the writer was given it.
      file_ = std::move(*file);
      writer_ = std::move(*w);
    }
    return writer_->WriteMember(f);
  }

  base::Error Finalize() override {
    if (closed_) return finalized();
    // Set before any step that can fail, so a failed Finalize cannot be repeated either.
    closed_ = true;
    if (!file_) return nullptr;  // nothing was added: no archive, no push

    // Closing comes before fsync, so that what the writer still puts out at the end is synced too.
    base::Error err = writer_->Close();
    writer_.reset();
    if (!err && ::fsync(file_->fd()) != 0) err = SysError("sync", file_->path(), errno);
    if (err) {
      discard();
      return err;
    }

    base::Error push_err;
    if (const auto& reg = store_->ops_.registry) {
      // Writing left the position at the end; the push has to read from the start.
      if (auto pos = file_->Seek(0, base::Whence::kStart); !pos) {
        push_err = pos.error();
      } else if (auto id = reg->Push(store_->ops_.ctx, *file_); !id) {
        push_err = id.error();
      }
    }
    // The archive stays in the store whether or not the push worked.
    base::Error dir_err = store_->dir_.complete(file_->path());
    if (!dir_err) dir_err = store_->dir_.sync();
    if (!dir_err) {
      // Pruning runs only after the rename, so the new archive counts among the three.
      // removeLocked keeps it apart from sweeps and takes the freed bytes off the count.
      dir_err = store_->allocator_.removeLocked(
          [&](int64_t& freed) { return store_->dir_.cleanOld(freed); });
    }
    file_->Close();
    // A push error hides a directory error, but the directory steps have run all the same.
    return push_err ? push_err : dir_err;
  }

 private:
  static base::Error finalized() { return base::New("report is already finalized"); }

  // Removes the unusable archive and gives its bytes back to the quota.
  void discard() {
    auto st = file_->Stat();
    // The bytes are given back only if the file is gone; one that could not be removed still takes
    // up space.
    if (!store_->dir_.deleteFile(file_->path()) && st) store_->allocator_.free(st->st_size);
    file_->Close();
  }

  const std::shared_ptr<LocalStore> store_;
  std::unique_ptr<OSFile> file_;  // absent until the first Add
  std::unique_ptr<tgzWriter> writer_;
  bool closed_ = false;
};

std::unique_ptr<Report> NewReport(std::shared_ptr<LocalStore> store) {
  return std::make_unique<report>(std::move(store));
}

}  // namespace korvel::problemreport
