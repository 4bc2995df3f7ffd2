#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/Seams.h"

// Tests stand in for the world through the seams in force (platform/Seams.h). Each helper
// changes one field of the current set; passing the empty value restores the real one.
namespace plxtest {

inline void changeSeams(const std::function<void(platform::Seams&)>& change) {
    platform::Seams seams = *platform::currentSeams();
    change(seams);
    platform::setSeams(std::move(seams));
}

inline void setExecutableDir(const std::string& dir) {
    changeSeams([&](platform::Seams& s) { s.executableDir = dir; });
}

inline void setClock(std::time_t (*now)()) {
    changeSeams([&](platform::Seams& s) { s.now = now; });
}

inline void setResolve(platform::Seams::Resolve resolve) {
    changeSeams([&](platform::Seams& s) { s.resolve = resolve; });
}

inline void setXmlMemory(const platform::XmlMemorySuite* suite) {
    changeSeams([&](platform::Seams& s) { s.xmlMemory = suite; });
}

inline void setSaxReaderFactory(HRESULT (*factory)(ISAXXMLReader**)) {
    changeSeams([&](platform::Seams& s) { s.createSaxReader = factory; });
}

// Sessions made from now on take their connections from factory.
inline void setConnectionFactory(std::function<PLX::URLConnection*(const PLX::URL&)> factory) {
    changeSeams([&](platform::Seams& s) { s.openConnection = std::move(factory); });
}

// Sessions made from now on send their requests through post.
inline void setPost(std::function<std::string(PLX::PLXSession&, const std::string&)> post) {
    changeSeams([&](platform::Seams& s) { s.post = std::move(post); });
}

}  // namespace plxtest
