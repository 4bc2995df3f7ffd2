// openConnection, declared with the connection base.
#include "transport/URLConnection.h"

#include <new>

#include "transport/HTTPSURLConnection.h"
#include "transport/HTTPURLConnection.h"

namespace PLX {

// Null comes back both for a kind other than Http and Https and for a failed allocation; a
// connection returned is the caller's to delete.
URLConnection* openConnection(const URL& url) {
    switch (url.getKind()) {
        case URL::Http:
            return new (std::nothrow) HTTPURLConnection(url);
        case URL::Https:
            return new (std::nothrow) HTTPSURLConnection(url);
        default:
            return nullptr;
    }
}

}  // namespace PLX
