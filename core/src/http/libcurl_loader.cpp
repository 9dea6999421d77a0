// libcurl, loaded when the first request needs it rather than when the
// program starts. Linked at start, libcurl and the two dozen libraries it
// brings (GnuTLS, Kerberos, LDAP, libssh2, RTMP, p11-kit, ...) doubled the
// dynamic loader's work before main(): each is mapped and relocated whether
// or not the daemon ever makes an outgoing request.
//
// This file defines the libcurl functions the http module calls. Each
// resolves its counterpart in libcurl.so.4 (the library's stable name since
// 7.16) on first use and forwards to it. Should the library be missing,
// curl_global_init fails with CURLE_FAILED_INIT (so ensure_global_init
// throws the http module's own error, naming the loader's reason), handle
// constructors return null and the rest report failure; nothing aborts.

// the type-checking macros would rename the functions defined here
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace {

struct Library {
  void* handle = nullptr;
  std::string error;
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    l.handle = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (l.handle == nullptr) {
      const char* why = ::dlerror();
      l.error = std::string("libcurl could not be loaded: ") + (why ? why : "unknown reason");
    }
    return l;
  }();
  return lib;
}

// The libcurl function `name` as type Fn, or null without the library.
template <class Fn>
Fn resolve(const char* name) {
  const Library& lib = library();
  return lib.handle ? reinterpret_cast<Fn>(::dlsym(lib.handle, name)) : nullptr;
}

// Resolved once per function, at its first call.
#define CORVANTA_CURL_FN(name) static const auto real = resolve<decltype(&::name)>(#name)

// The one argument of a *_setopt call, read with its type: curl numbers
// its options by the type they take (long, object or function pointer,
// curl_off_t, blob).
enum class ArgKind { long_value, pointer, off_t_value };
ArgKind kind_of_option(long option) {
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) return ArgKind::off_t_value;
  if (option >= CURLOPTTYPE_OBJECTPOINT) return ArgKind::pointer;
  return ArgKind::long_value;
}

}  // namespace

#define CORVANTA_CURL_EXPORT extern "C"

CORVANTA_CURL_EXPORT CURLcode curl_global_init(long flags) {
  CORVANTA_CURL_FN(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CORVANTA_CURL_EXPORT const char* curl_easy_strerror(CURLcode code) {
  CORVANTA_CURL_FN(curl_easy_strerror);
  return real ? real(code) : library().error.c_str();
}

CORVANTA_CURL_EXPORT const char* curl_multi_strerror(CURLMcode code) {
  CORVANTA_CURL_FN(curl_multi_strerror);
  return real ? real(code) : library().error.c_str();
}

CORVANTA_CURL_EXPORT const char* curl_url_strerror(CURLUcode code) {
  CORVANTA_CURL_FN(curl_url_strerror);
  return real ? real(code) : library().error.c_str();
}

CORVANTA_CURL_EXPORT CURL* curl_easy_init() {
  CORVANTA_CURL_FN(curl_easy_init);
  return real ? real() : nullptr;
}

CORVANTA_CURL_EXPORT void curl_easy_cleanup(CURL* handle) {
  CORVANTA_CURL_FN(curl_easy_cleanup);
  if (real) real(handle);
}

CORVANTA_CURL_EXPORT CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  CORVANTA_CURL_FN(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = CURLE_OK;
  switch (kind_of_option(option)) {
    case ArgKind::long_value: rc = real(handle, option, va_arg(ap, long)); break;
    case ArgKind::pointer: rc = real(handle, option, va_arg(ap, void*)); break;
    case ArgKind::off_t_value: rc = real(handle, option, va_arg(ap, curl_off_t)); break;
  }
  va_end(ap);
  return rc;
}

// Every CURLINFO takes a pointer to where the value goes.
CORVANTA_CURL_EXPORT CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  CORVANTA_CURL_FN(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = real(handle, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CORVANTA_CURL_EXPORT curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  CORVANTA_CURL_FN(curl_slist_append);
  return real ? real(list, text) : nullptr;
}

CORVANTA_CURL_EXPORT void curl_slist_free_all(curl_slist* list) {
  CORVANTA_CURL_FN(curl_slist_free_all);
  if (real) real(list);
}

CORVANTA_CURL_EXPORT void curl_free(void* p) {
  CORVANTA_CURL_FN(curl_free);
  if (real) real(p);
}

CORVANTA_CURL_EXPORT CURLU* curl_url() {
  CORVANTA_CURL_FN(curl_url);
  return real ? real() : nullptr;
}

CORVANTA_CURL_EXPORT void curl_url_cleanup(CURLU* url) {
  CORVANTA_CURL_FN(curl_url_cleanup);
  if (real) real(url);
}

CORVANTA_CURL_EXPORT CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  CORVANTA_CURL_FN(curl_url_set);
  return real ? real(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CORVANTA_CURL_EXPORT CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  CORVANTA_CURL_FN(curl_url_get);
  return real ? real(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CORVANTA_CURL_EXPORT CURLSH* curl_share_init() {
  CORVANTA_CURL_FN(curl_share_init);
  return real ? real() : nullptr;
}

CORVANTA_CURL_EXPORT CURLSHcode curl_share_cleanup(CURLSH* share) {
  CORVANTA_CURL_FN(curl_share_cleanup);
  return real ? real(share) : CURLSHE_NOT_BUILT_IN;
}

CORVANTA_CURL_EXPORT CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  CORVANTA_CURL_FN(curl_share_setopt);
  if (!real) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc = CURLSHE_OK;
  // CURLSHOPT_SHARE and _UNSHARE take a lock-data kind (an int), the lock
  // functions and user data pointers
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = real(share, option, va_arg(ap, int));
  } else {
    rc = real(share, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CORVANTA_CURL_EXPORT CURLM* curl_multi_init() {
  CORVANTA_CURL_FN(curl_multi_init);
  return real ? real() : nullptr;
}

CORVANTA_CURL_EXPORT CURLMcode curl_multi_cleanup(CURLM* multi) {
  CORVANTA_CURL_FN(curl_multi_cleanup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CORVANTA_CURL_EXPORT CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  CORVANTA_CURL_FN(curl_multi_add_handle);
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CORVANTA_CURL_EXPORT CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  CORVANTA_CURL_FN(curl_multi_remove_handle);
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CORVANTA_CURL_EXPORT CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  CORVANTA_CURL_FN(curl_multi_perform);
  return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CORVANTA_CURL_EXPORT CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count,
                                               int timeout_ms, int* ret) {
  CORVANTA_CURL_FN(curl_multi_poll);
  return real ? real(multi, extra, extra_count, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CORVANTA_CURL_EXPORT CURLMcode curl_multi_wakeup(CURLM* multi) {
  CORVANTA_CURL_FN(curl_multi_wakeup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CORVANTA_CURL_EXPORT CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  CORVANTA_CURL_FN(curl_multi_info_read);
  return real ? real(multi, left) : nullptr;
}
