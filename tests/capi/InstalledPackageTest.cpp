// Installs the build into a temporary prefix and builds host programs against it: with
// find_package(plxclient) (a C and a C++ program) and with pkg-config (the C program).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/tools/ToolProcess.h"

using tooltest::RunResult;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

RunResult step(const std::vector<std::string>& argv, const tooltest::EnvChanges& env = {}) {
    return tooltest::run(argv, env, "", std::chrono::seconds(100));
}

}  // namespace

TEST(InstalledPackageTest, HostProgramsBuildAgainstTheInstalledPackageAndTalkToTheServer) {
    plxtest::TempDir dir;
    const std::string prefix = dir.file("prefix");
    const std::string cmake = PLX_CMAKE_COMMAND;

    RunResult install = step({cmake, "--install", PLX_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;

    const std::string flags = PLX_CONSUMER_FLAGS;
    RunResult configure =
        step({cmake, "-S", PLX_CONSUMER_SOURCE_DIR, "-B", dir.file("build"),
              "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_COMPILER=" PLX_C_COMPILER,
              "-DCMAKE_CXX_COMPILER=" PLX_CXX_COMPILER, "-DCMAKE_C_FLAGS=" + flags,
              "-DCMAKE_CXX_FLAGS=" + flags, "-DCMAKE_BUILD_TYPE=Release"});
    ASSERT_EQ(configure.exitStatus, 0) << configure.out << configure.err;
    RunResult build = step({cmake, "--build", dir.file("build")});
    ASSERT_EQ(build.exitStatus, 0) << build.out << build.err;

    tooltest::MockServer server;
    ASSERT_TRUE(server.started());
    const tooltest::EnvChanges password = {{"PLX_PASSWORD", "s3cret!"}};

    RunResult ok = step({dir.file("build/consumer"), server.hostPort(), "plx",
                         "<Request Object='Customer' Action='Read'/>", dir.file("c.log")},
                        password);
    EXPECT_EQ(ok.exitStatus, 0) << ok.err;
    EXPECT_TRUE(contains(ok.out, "Status=\"Success\" Object=\"Customer\" Action=\"Read\""))
        << ok.out;
    EXPECT_TRUE(contains(ok.out, std::string("library ") + PLX_PROJECT_VERSION + ", logged on: 1"))
        << ok.out;
    std::string log = dir.read("c.log");
    EXPECT_TRUE(contains(log, "<ZEB_LOG>")) << log;
    EXPECT_TRUE(contains(log, "ACTION='LOGOFF'")) << "destroying the session logs off: " << log;
    EXPECT_FALSE(contains(log, "s3cret!")) << log;

    RunResult wrong = step({dir.file("build/consumer"), server.hostPort(), "plx",
                            "<Request Object='Customer' Action='Read'/>", dir.file("w.log")},
                           {{"PLX_PASSWORD", "wrong"}});
    EXPECT_EQ(wrong.exitStatus, 1);
    EXPECT_TRUE(contains(wrong.err, "logon failed: ")) << wrong.err;

    RunResult cpp = step({dir.file("build/consumer_cpp"), server.hostPort(),
                          "<Request Object='Customer' Action='Read'/>"});
    EXPECT_EQ(cpp.exitStatus, 1) << "no session: refused";
    EXPECT_TRUE(contains(cpp.err, "refused the request")) << cpp.err;

    // The installed programs find the installed libraries.
    dir.write("request.xml", "<Request Object='Installed' Action='Read'/>");
    RunResult plx = step({prefix + "/bin/plx", "--logon", "--user", "plx", server.hostPort(),
                          dir.file("request.xml")},
                         password);
    EXPECT_EQ(plx.exitStatus, 0) << plx.err;
    EXPECT_TRUE(contains(plx.out, "Object=\"Installed\"")) << plx.out;
    RunResult version = step({prefix + "/bin/plx-mock-server", "--version"});
    EXPECT_EQ(version.exitStatus, 0) << version.err;

    // pkg-config: compile the C program directly.
    const std::string pc = "PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig";
    RunResult direct = step({"/bin/sh", "-c",
                             "set -e; cflags=$(" + pc + " pkg-config --cflags plxclient); libs=$(" +
                                 pc + " pkg-config --libs plxclient); " PLX_C_COMPILER " " + flags +
                                 " -std=c99 -Wall -Werror $cflags " +
                                 PLX_CONSUMER_SOURCE_DIR "/consumer.c $libs -Wl,-rpath," + prefix +
                                 "/lib -o " + dir.file("pkgconsumer")});
    ASSERT_EQ(direct.exitStatus, 0) << direct.out << direct.err;
    RunResult viaPc = step({dir.file("pkgconsumer"), server.hostPort(), "plx",
                            "<Request Object='FAIL' Action='Save'/>", dir.file("p.log")},
                           password);
    EXPECT_EQ(viaPc.exitStatus, 0)
        << "the library accepts a reply whose error is on Error: " << viaPc.err;
    EXPECT_TRUE(contains(viaPc.out, "ErrorCode=\"4001\"")) << viaPc.out;
}
