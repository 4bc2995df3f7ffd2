#pragma once

#include <netdb.h>

#include <ctime>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/SaxInterfaces.h"

namespace PLX {
class PLXSession;
class URL;
class URLConnection;
}  // namespace PLX

namespace platform {

// Allocation functions handed to expat in place of malloc, realloc and free.
struct XmlMemorySuite {
    void* (*allocate)(std::size_t size);
    void* (*reallocate)(void* block, std::size_t size);
    void (*release)(void* block);
};

// What the library reaches of the world outside, in one object, so that a test can stand in
// for any of it: the name resolver, the wall clock, the maker of connections, the send of a
// session's request, the SAX reader factory and its allocation, and the folder of the files beside
// the executable. A field left empty means the real one; the default object is all real. One set
// travels with a session's settings (PLX::ConnectionSettings::seams): a session takes the set
// its settings carry, else the one in force when it is made, and keeps it for its life; its
// sends, the connections it makes and their lookups use it. What has no session at hand
// (readers, file names, the clock, lookups of connections made without one) takes the set in
// force when it starts.
struct Seams {
    // Stands in for getaddrinfo (same arguments, result codes and errno; the list it gives is
    // freed with freeaddrinfo). A lookup under way keeps it after its caller returned, so it
    // must stay valid for the rest of the process.
    using Resolve = int (*)(const char* node, const char* service, const addrinfo* hints,
                            addrinfo** result);
    Resolve resolve = nullptr;
    // The wall clock of the dates and times in messages and log names (::time).
    std::time_t (*now)() = nullptr;
    // Makes the connection of one exchange (PLX::openConnection).
    std::function<PLX::URLConnection*(const PLX::URL&)> openConnection;
    // Sends one request of a session's request flow (PLX::PLXSession::post); it may raise.
    std::function<std::string(PLX::PLXSession&, const std::string&)> post;
    // The allocation of every parse that starts (expat's own when nullptr). A parser keeps it
    // until it is freed, so it must stay valid for the rest of the process.
    const XmlMemorySuite* xmlMemory = nullptr;
    // Creates a SAX reader (the libexpat reader); see createSaxXmlReader.
    HRESULT (*createSaxReader)(ISAXXMLReader** reader) = nullptr;
    // The folder of the files beside the executable (executableDir).
    std::string executableDir;
};

// The seams in force now. Safe from any thread; a holder keeps the set it got even when
// another is set later.
std::shared_ptr<const Seams> currentSeams();
// Makes seams the set in force for everything that starts from now on.
void setSeams(Seams seams);

}  // namespace platform
