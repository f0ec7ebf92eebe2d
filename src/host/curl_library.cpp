/*
 * Opens libcurl with dlopen on the first call to curl_library(), fills a table of function
 * pointers by symbol name, then runs libcurl's global initialisation. The outcome, good or bad, is
 * kept in one static object for the whole process, so a failed load is not tried again.
 */
#include "host/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace harlune {

namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

struct Loaded {
    CurlLibrary api{};
    // While false, `api` may hold null pointers, so curl_library() does not hand it out.
    bool ok = false;
    std::string why;
};

// T is deduced from the table's field, so the symbol is cast to that field's own type. `why` keeps
// the first missing name only.
template <typename T>
bool bind(void* handle, const char* name, T& function, std::string& why) {
    function = reinterpret_cast<T>(dlsym(handle, name));
    if (function == nullptr && why.empty()) why = std::string(kLibraryName) + " has no " + name;
    return function != nullptr;
}

Loaded load() {
    Loaded l;
    void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* e = dlerror();
        l.why = std::string("libcurl could not be loaded (") + (e != nullptr ? e : kLibraryName) + ")";
        return l;
    }
    CurlLibrary& a = l.api;
    bool ok = bind(handle, "curl_global_init", a.global_init, l.why);
    // bind() stands left of &&, so the lookup runs even after an earlier one failed.
    ok = bind(handle, "curl_easy_init", a.easy_init, l.why) && ok;
    ok = bind(handle, "curl_easy_setopt", a.easy_setopt, l.why) && ok;
    ok = bind(handle, "curl_easy_getinfo", a.easy_getinfo, l.why) && ok;
    ok = bind(handle, "curl_easy_cleanup", a.easy_cleanup, l.why) && ok;
    ok = bind(handle, "curl_easy_strerror", a.easy_strerror, l.why) && ok;
    ok = bind(handle, "curl_multi_init", a.multi_init, l.why) && ok;
    ok = bind(handle, "curl_multi_add_handle", a.multi_add_handle, l.why) && ok;
    ok = bind(handle, "curl_multi_remove_handle", a.multi_remove_handle, l.why) && ok;
    ok = bind(handle, "curl_multi_perform", a.multi_perform, l.why) && ok;
    ok = bind(handle, "curl_multi_poll", a.multi_poll, l.why) && ok;
    ok = bind(handle, "curl_multi_info_read", a.multi_info_read, l.why) && ok;
    ok = bind(handle, "curl_multi_cleanup", a.multi_cleanup, l.why) && ok;
    ok = bind(handle, "curl_slist_append", a.slist_append, l.why) && ok;
    ok = bind(handle, "curl_slist_free_all", a.slist_free_all, l.why) && ok;
    if (ok && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        l.why = "libcurl could not be initialised";
        ok = false;
    }
    l.ok = ok;
    // The handle stays open to the end of the process.
    return l;
}

}  // namespace

const CurlLibrary* curl_library(std::string& why) {
    static Loaded loaded;
    static std::once_flag once;
    // Threads that arrive during the first load wait here until `loaded` is set.
    std::call_once(once, [] { loaded = load(); });
    // Overwrites the caller's text, with an empty string after a good load.
    why = loaded.why;
    return loaded.ok ? &loaded.api : nullptr;
}

}  // namespace harlune
