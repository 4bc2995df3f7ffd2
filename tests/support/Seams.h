#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/Seams.h"
#include "transport/ConnectionSettings.h"

// Tests stand in for the world through seams (platform/Seams.h): for one session, through the
// seams its settings carry (seamsWith, settingsWith); for what has no session at hand (file
// names beside the executable, the clock, SAX readers, connections made without a session),
// through the seams in force. Each helper of the latter changes one field of the current set;
// passing the empty value restores the real one.
namespace plxtest {

// The seams in force with change made, for ConnectionSettings::seams: a session given them
// (and its connections) uses them, and nothing else does.
inline std::shared_ptr<const platform::Seams> seamsWith(
    const std::function<void(platform::Seams&)>& change) {
    platform::Seams seams = *platform::currentSeams();
    change(seams);
    return std::make_shared<const platform::Seams>(std::move(seams));
}

// Default settings that carry seamsWith(change).
inline PLX::ConnectionSettings settingsWith(const std::function<void(platform::Seams&)>& change) {
    PLX::ConnectionSettings settings;
    settings.seams = seamsWith(change);
    return settings;
}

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

// Sessions made from now on without seams of their own take their connections from factory.
inline void setConnectionFactory(std::function<PLX::URLConnection*(const PLX::URL&)> factory) {
    changeSeams([&](platform::Seams& s) { s.openConnection = std::move(factory); });
}

// Sessions made from now on without seams of their own send their requests through post.
inline void setPost(std::function<std::string(PLX::PLXSession&, const std::string&)> post) {
    changeSeams([&](platform::Seams& s) { s.post = std::move(post); });
}

}  // namespace plxtest
