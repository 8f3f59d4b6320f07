// Device files: open, I/O control requests (synchronous or overlapped), results, cancellation, close.
//
// Every request the host sees is a Request owned here. It lives while anyone holds a reference: the
// issuing call, the host (from a pending submit until kp_device_host_complete) and a cancelling call.
// All request and overlapped-record state changes happen under the file's lock; the caller's event is
// set under it too, so a record that a caller already reuses is never signalled late by its last use.
// The host is never called with the file's lock held.
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "device_internal.h"

namespace {

enum class State { Submitting, Pending, Done };

struct Request {
  kp_device_request pub;  // first member: the host's pointer converts back
  kp_device_file* file;
  kp_overlapped* ov;
  int refs;
  State state;
  bool cancel_wanted;
  uint32_t status;
  uint32_t bytes;
};

Request* from_pub(kp_device_request* pub) { return reinterpret_cast<Request*>(pub); }

}  // namespace

struct kp_device_file {
  kp_device_internal::Host host;
  void* host_file;
  std::mutex lock;
  std::condition_variable changed;
  std::unordered_set<Request*> live;              // Submitting or Pending
  std::unordered_map<kp_overlapped*, Request*> by_ov;
  int users = 0;       // calls inside ioctl / result / cancel
  int host_calls = 0;  // of them, the ones that may call the host's submit or cancel
  bool closing = false;
};

namespace {

// Under the file's lock: the request ends. Writes the caller's record and sets its event.
void finish(kp_device_file* f, Request* r, uint32_t status, uint32_t bytes, bool signal) {
  r->state = State::Done;
  r->status = status;
  r->bytes = bytes;
  f->live.erase(r);
  if (r->ov) {
    auto it = f->by_ov.find(r->ov);
    if (it != f->by_ov.end() && it->second == r) f->by_ov.erase(it);
    r->ov->status = status;
    r->ov->bytes = bytes;
    r->ov->internal = 0;
    if (signal) kp_event_set(r->ov->event);
  }
  f->changed.notify_all();
}

// Under the file's lock.
void release(Request* r) {
  if (--r->refs == 0) delete r;
}

// Leaves a call: the last user lets a waiting close go on.
void leave(kp_device_file* f, bool host_call) {
  --f->users;
  if (host_call) --f->host_calls;
  f->changed.notify_all();
}

}  // namespace

KP_API uint32_t kp_device_open(const char* path, uint32_t share, kp_device_file** out) {
  if (out) *out = nullptr;
  if (!path || !out) return KP_ERROR_INVALID_PARAMETER;
  kp_device_internal::Host host = kp_device_internal::host();
  if (!host.ops) return KP_ERROR_FILE_NOT_FOUND;
  auto* file = new (std::nothrow) kp_device_file;
  if (!file) return KP_ERROR_NOT_ENOUGH_MEMORY;
  file->host = host;
  file->host_file = nullptr;
  uint32_t rc = host.ops->open(host.context, path, share, &file->host_file);
  if (rc != KP_ERROR_SUCCESS) {
    delete file;
    return rc;
  }
  *out = file;
  return KP_ERROR_SUCCESS;
}

KP_API int kp_device_close(kp_device_file* file) {
  if (!file) return 0;
  {
    std::unique_lock<std::mutex> lock(file->lock);
    file->closing = true;
    // A submit or cancel under way finishes its host call before the host file goes.
    file->changed.wait(lock, [&] { return file->host_calls == 0; });
  }
  file->host.ops->close(file->host.context, file->host_file);
  {
    std::unique_lock<std::mutex> lock(file->lock);
    file->changed.wait(lock, [&] { return file->live.empty() && file->users == 0; });
  }
  delete file;
  return 1;
}

KP_API uint32_t kp_device_ioctl(kp_device_file* file, uint32_t code, const void* in, uint32_t in_len, void* out,
                                uint32_t out_len, uint32_t* bytes, kp_overlapped* ov) {
  if (!file) return KP_ERROR_INVALID_HANDLE;
  if ((!in && in_len) || (!out && out_len)) return KP_ERROR_INVALID_PARAMETER;
  auto* r = new (std::nothrow) Request;
  if (!r) return KP_ERROR_NOT_ENOUGH_MEMORY;
  r->pub = kp_device_request{code, in_len, in, out, out_len, ov ? 1 : 0, {nullptr, nullptr}};
  r->file = file;
  r->ov = ov;
  r->refs = 2;  // this call, and the host while the request is with it
  r->state = State::Submitting;
  r->cancel_wanted = false;
  r->status = 0;
  r->bytes = 0;
  {
    std::lock_guard<std::mutex> guard(file->lock);
    if (file->closing) {
      delete r;
      return KP_ERROR_INVALID_HANDLE;
    }
    if (ov && file->by_ov.count(ov)) {  // the record still belongs to a pending request
      delete r;
      return KP_ERROR_INVALID_PARAMETER;
    }
    try {
      file->live.insert(r);
      if (ov) file->by_ov[ov] = r;
    } catch (...) {
      file->live.erase(r);
      delete r;
      return KP_ERROR_NOT_ENOUGH_MEMORY;
    }
    if (ov) {
      ov->internal = reinterpret_cast<uintptr_t>(r);
      kp_event_reset(ov->event);
    }
    ++file->users;
    ++file->host_calls;
  }

  uint32_t done_bytes = 0;
  const uint32_t rc = file->host.ops->submit(file->host.context, file->host_file, &r->pub, &done_bytes);

  std::unique_lock<std::mutex> lock(file->lock);
  if (rc != KP_ERROR_IO_PENDING) {
    // Ended inside submit: the host keeps no reference (a cancel waiting on it may still hold one).
    finish(file, r, rc, rc == KP_ERROR_SUCCESS ? done_bytes : 0, rc == KP_ERROR_SUCCESS);
    --r->refs;
    release(r);
    leave(file, true);
    if (rc == KP_ERROR_SUCCESS && bytes) *bytes = done_bytes;
    return rc;
  }
  if (r->state == State::Submitting) r->state = State::Pending;
  // A cancel that came while the host did not know the request yet is carried out now; a close under
  // way ends it through the host's close instead.
  if (r->state == State::Pending && r->cancel_wanted && !file->closing) {
    lock.unlock();
    file->host.ops->cancel(file->host.context, file->host_file, &r->pub);
    lock.lock();
  }
  --file->host_calls;
  file->changed.notify_all();
  if (ov) {
    release(r);
    --file->users;
    file->changed.notify_all();
    return KP_ERROR_IO_PENDING;
  }
  file->changed.wait(lock, [&] { return r->state == State::Done; });
  const uint32_t status = r->status;
  if (bytes) *bytes = r->bytes;
  release(r);
  --file->users;
  file->changed.notify_all();
  return status;
}

KP_API void kp_device_host_complete(kp_device_request* request, uint32_t status, uint32_t bytes) {
  if (!request) return;
  Request* r = from_pub(request);
  kp_device_file* file = r->file;
  std::lock_guard<std::mutex> guard(file->lock);
  if (r->state == State::Done) return;  // a second completion of one request is ignored
  finish(file, r, status, bytes, true);
  release(r);
}

KP_API uint32_t kp_device_result(kp_device_file* file, kp_overlapped* ov, uint32_t* bytes, int wait) {
  if (!file) return KP_ERROR_INVALID_HANDLE;
  if (!ov) return KP_ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock(file->lock);
  auto it = file->by_ov.find(ov);
  if (it == file->by_ov.end()) {
    if (ov->internal != 0) return KP_ERROR_INVALID_PARAMETER;  // pending on another file
    if (bytes) *bytes = ov->bytes;
    return ov->status;
  }
  if (!wait) return KP_ERROR_IO_INCOMPLETE;
  Request* r = it->second;
  ++r->refs;
  ++file->users;
  file->changed.wait(lock, [&] { return r->state == State::Done; });
  const uint32_t status = r->status;
  if (bytes) *bytes = r->bytes;
  release(r);
  leave(file, false);
  return status;
}

KP_API uint32_t kp_device_cancel(kp_device_file* file, kp_overlapped* ov) {
  if (!file) return KP_ERROR_INVALID_HANDLE;
  std::vector<Request*> targets;
  bool any_pending = false;
  {
    std::lock_guard<std::mutex> guard(file->lock);
    if (file->closing) return KP_ERROR_INVALID_HANDLE;
    try {
      if (ov) {
        auto it = file->by_ov.find(ov);
        if (it != file->by_ov.end()) targets.push_back(it->second);
      } else {
        targets.assign(file->live.begin(), file->live.end());
      }
    } catch (...) {
      return KP_ERROR_NOT_ENOUGH_MEMORY;
    }
    if (targets.empty()) return KP_ERROR_NOT_FOUND;
    for (Request* r : targets) {
      ++r->refs;
      if (r->state == State::Submitting)
        r->cancel_wanted = true;  // its issuing call cancels it once the host knows it
      else
        any_pending = true;
    }
    ++file->users;
    ++file->host_calls;
  }
  if (any_pending)
    file->host.ops->cancel(file->host.context, file->host_file, ov ? &targets[0]->pub : nullptr);
  std::unique_lock<std::mutex> lock(file->lock);
  --file->host_calls;
  file->changed.notify_all();
  for (Request* r : targets) {
    file->changed.wait(lock, [&] { return r->state == State::Done; });
    release(r);
  }
  leave(file, false);
  return KP_ERROR_SUCCESS;
}
