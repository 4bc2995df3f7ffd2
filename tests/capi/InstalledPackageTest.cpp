// Installs the build as a distribution package build does, into a staging folder (DESTDIR)
// with the prefix /usr, and builds host programs against the staged files: a C and a C++
// host with pkg-config (shared and static) and with find_package(plxclient) (shared and
// static targets). The hosts then talk to plx-mock-server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/ToolProcess.h"

using tooltest::EnvChanges;
using tooltest::RunResult;

namespace {

// Checks the install tree from a consumer's side: every test starts from a fresh staged install
// made by the fixture, then inspects staged files or compiles, links and runs hosts against them.
// All external commands go through step, which takes an argument list, or through shell, which
// wraps a script for /bin/sh and hands it to step. The host checks start a mock server of their
// own, run the built program against its address, and judge it by exit status, output and log. The
// paths, compilers, version numbers and expectations come in as PLX_ macros, so the same tests fit
// differently configured builds.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs one program with its arguments passed as a list, so blanks and quotes in them (as in kRead)
// need no quoting here. The limit of 150 seconds is given to each run separately, and a test makes
// several.
RunResult step(const std::vector<std::string>& argv, const EnvChanges& env = {}) {
    return tooltest::run(argv, env, "", std::chrono::seconds(150));
}

// With "set -e" the script ends at the first failing command, so in "compile a; compile b" a
// failure of the first is not hidden by the second. For a pipeline only the status of its last
// command counts, which is why the compiler or grep stands last in the scripts below. Paths put
// into a script must go through quoted.
RunResult shell(const std::string& script, const EnvChanges& env = {}) {
    return step({"/bin/sh", "-c", "set -e; " + script}, env);
}

// Makes text a single shell word. Nothing is special between single quotes except the quote
// itself, so each one closes the quoting, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. An empty text gives '', which is still a word.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// The attributes are in single quotes here, while the replies are searched for them in double
// quotes, so a mere echo of this text does not satisfy the checks.
const std::string kRead = "<Request Object='Customer' Action='Read'/>";

// GoogleTest makes a new fixture object for each test, so each has its own temporary folder and
// its own staged install, and no test depends on what another built.
class InstalledPackageTest : public ::testing::Test {
  protected:
    // Installs from the finished build folder. DESTDIR is put before the prefix: with the prefix
    // /usr the files land in <stage>/usr, while the prefix itself stays /usr. A failed assertion
    // here keeps the test body from running on an incomplete stage.
    void SetUp() override {
        RunResult install =
            step({PLX_CMAKE_COMMAND, "--install", PLX_BUILD_DIR, "--prefix", "/usr"},
                 {{"DESTDIR", stage}});
        ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
    }

    // pkg-config on the staged files: the sysroot puts the staging folder before each path,
    // and the /usr paths are kept although they are the system's own.
    EnvChanges pkgConfigEnv() const {
        return {{"PKG_CONFIG_PATH", libdir + "/pkgconfig"},
                {"PKG_CONFIG_SYSROOT_DIR", stage},
                {"PKG_CONFIG_ALLOW_SYSTEM_CFLAGS", "1"},
                {"PKG_CONFIG_ALLOW_SYSTEM_LIBS", "1"}};
    }

    // The hosts and programs from the staging folder find its libraries here.
    EnvChanges runEnv() const { return {{"PLX_PASSWORD", "s3cret!"}, {"LD_LIBRARY_PATH", libdir}}; }

    // Runs the C host (logon, kRead, logoff) and checks the reply, the log and the logoff.
    void expectCHostWorks(const std::string& program, const EnvChanges& env) {
        // Each call has a server of its own, which lives to the end of the call and so outlasts
        // the host run.
        tooltest::MockServer server;
        // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
        ASSERT_TRUE(server.started());
        // program is a path below dir and may name a subfolder: "build/consumer" logs to
        // "build/consumer.log" beside the program.
        const std::string log = dir.file(program + ".log");
        // The password is not among the arguments; env must carry it in PLX_PASSWORD for the logon
        // to work.
        RunResult ok = step({dir.file(program), server.hostPort(), "plx", kRead, log}, env);
        EXPECT_EQ(ok.exitStatus, 0) << program << ": " << ok.err;
        EXPECT_TRUE(contains(ok.out, "Status=\"Success\" Object=\"Customer\" Action=\"Read\""))
            << program << ": " << ok.out;
        // Ties the host to the library of this build: the version it prints must be the project's
        // own.
        EXPECT_TRUE(
            contains(ok.out, std::string("library ") + PLX_PROJECT_VERSION + ", logged on: 1"))
            << program << ": " << ok.out;
        const std::string text = dir.read(program + ".log");
        EXPECT_TRUE(contains(text, "ACTION='LOGOFF'")) << program << ": " << text;
        // This literal must stay the same as the password in runEnv and in the environments
        // written out in the tests; with a different one the check would pass without testing
        // anything.
        EXPECT_FALSE(contains(text, "s3cret!")) << program << ": " << text;
    }

    // Runs the C++ host (no logon mode: the server refuses the request).
    void expectCppHostWorks(const std::string& program, const EnvChanges& env) {
        tooltest::MockServer server;
        ASSERT_TRUE(server.started());
        RunResult cpp = step({dir.file(program), server.hostPort(), kRead}, env);
        // Status 1 is the result wanted here. Together with the text below, it shows that the host
        // reached the server and reported the refusal, and did not fail earlier, for instance for
        // want of a library.
        EXPECT_EQ(cpp.exitStatus, 1) << program << ": no session, refused: " << cpp.err;
        EXPECT_TRUE(contains(cpp.err, "refused the request")) << program << ": " << cpp.err;
    }

    // The order of these members matters, as they are initialized in the order of declaration:
    // stage calls dir.file, and libdir and includedir are built from stage.
    plxtest::TempDir dir;
    const std::string stage = dir.file("stage");
    const std::string libdir = stage + PLX_STAGED_LIBDIR;
    const std::string includedir = stage + PLX_STAGED_INCLUDEDIR;
    const std::string consumer = PLX_CONSUMER_SOURCE_DIR;
    const std::string flags = PLX_CONSUMER_FLAGS;
};

TEST_F(InstalledPackageTest, FilesAndPkgConfigFileFitThePrefix) {
    std::vector<std::string> files = {libdir + "/libplxclient.so",
                                      libdir + "/libzebtext.so",
                                      libdir + "/cmake/plxclient/plxclientConfig.cmake",
                                      includedir + "/plxclient/plxclient.h",
                                      includedir + "/plxclient/capi/plxclient.h",
                                      includedir + "/plxclient/session/HTTPSession.h",
                                      includedir + "/plxclient/zebtext/zebtext.h",
                                      includedir + "/plxclient/version.h",
                                      stage + "/usr/bin/plx",
                                      stage + "/usr/bin/plx-mock-server",
                                      stage + PLX_STAGED_MANDIR "/man1/plx.1",
                                      stage + PLX_STAGED_MANDIR "/man1/plx-mock-server.1",
                                      stage + PLX_STAGED_MANDIR "/man3/plx_session.3",
                                      stage + PLX_STAGED_MANDIR "/man3/plx_session_create.3"};
    if (PLX_STATIC_INSTALLED) {
        files.insert(files.end(), {libdir + "/libplxclient.a", libdir + "/libzebtext.a"});
    }
    // "test -f" follows symbolic links, so a .so link whose target was not installed counts as
    // missing.
    for (const std::string& file : files) {
        EXPECT_EQ(shell("test -f " + quoted(file)).exitStatus, 0) << "missing: " << file;
    }

    // dir.read takes a path below dir, so the file is named from "stage" on; it is the same folder
    // as libdir + "/pkgconfig".
    const std::string pc = dir.read("stage" PLX_STAGED_LIBDIR "/pkgconfig/plxclient.pc");
    EXPECT_TRUE(contains(pc, "prefix=/usr\n")) << pc;
    // The line end in the searched text makes the whole value count: a longer path that only
    // begins like this one does not match. The file must name /usr and not the staging folder,
    // which the sysroot adds at query time.
    EXPECT_TRUE(contains(pc, "libdir=${prefix}" PLX_STAGED_LIBDIR_BELOW_PREFIX "\n")) << pc;
    EXPECT_TRUE(contains(pc, "includedir=${prefix}/include\n")) << pc;

    const EnvChanges env = pkgConfigEnv();
    RunResult cflags = step({"/usr/bin/pkg-config", "--cflags", "plxclient"}, env);
    ASSERT_EQ(cflags.exitStatus, 0) << cflags.err;
    // The blank after the folder rules out a longer path, such as one going on with "/plxclient".
    EXPECT_TRUE(contains(cflags.out, "-I" + includedir + " ")) << cflags.out;
    EXPECT_FALSE(contains(cflags.out, "/include/plxclient"))
        << "only <prefix>/include: " << cflags.out;
    RunResult libs = step({"/usr/bin/pkg-config", "--libs", "plxclient"}, env);
    // Searched as one text because the order counts too: a linker reads static libraries from left
    // to right, so plxclient must come before the zebtext it uses.
    EXPECT_TRUE(contains(libs.out, "-L" + libdir + " -lplxclient -lzebtext")) << libs.out;
    EXPECT_FALSE(contains(libs.out, "-lssl")) << "the shared library brings its own: " << libs.out;
    // With --static pkg-config also lists the private libraries, which a static archive cannot
    // bring along itself.
    RunResult staticLibs = step({"/usr/bin/pkg-config", "--static", "--libs", "plxclient"}, env);
    for (const char* lib : {"-lplxclient", "-lzebtext", "-lssl", "-lcrypto", "-lexpat"}) {
        EXPECT_TRUE(contains(staticLibs.out, lib)) << lib << " in " << staticLibs.out;
    }
}

TEST_F(InstalledPackageTest, EveryPublicHeaderCompilesOnItsOwnWithOnlyThePrefixIncludeFolder) {
    // Each header in a translation unit of its own, as C++17; the C API also as C99.
    RunResult each = shell(
        "cd " + quoted(includedir) +
        "; n=0; for h in $(find plxclient -name '*.h'); do "
        "printf '#include <%s>\\n' \"$h\" | " PLX_CXX_COMPILER
        " -std=c++17 -Wall -Wextra " PLX_HOST_WERROR " -fsyntax-only -I " +
        quoted(includedir) +
        " -x c++ - || { echo \"$h does not compile on its own\"; exit 1; }; n=$((n+1)); done; "
        "test \"$n\" -ge 10; printf '#include <plxclient/plxclient.h>\\n' | " PLX_C_COMPILER
        " -std=c99 -pedantic -Wall -Wextra " PLX_HOST_WERROR " -fsyntax-only -I " +
        quoted(includedir) + " -x c -");
    EXPECT_EQ(each.exitStatus, 0) << each.out << each.err;

    // The earlier form, for hosts that put include/plxclient on their path themselves.
    RunResult earlier = shell(
        "printf '#include \"capi/plxclient.h\"\\n#include \"session/HTTPSession.h\"\\n' "
        "| " PLX_CXX_COMPILER " -std=c++17 -Wall -Wextra " PLX_HOST_WERROR " -fsyntax-only -I " +
        quoted(includedir + "/plxclient") + " -x c++ -");
    EXPECT_EQ(earlier.exitStatus, 0) << earlier.out << earlier.err;
}

TEST_F(InstalledPackageTest, HostsBuiltWithPkgConfigTalkToTheServer) {
    // Stays outside the quotes in the scripts, since the shell must split the output into separate
    // options. It is expanded when the script runs, so shell needs pkgConfigEnv to find the staged
    // .pc file.
    const std::string pc = "$(pkg-config --cflags --libs plxclient)";
    // The package's options stand after the source file, because the linker takes from a library
    // only what earlier inputs still need.
    RunResult build = shell(PLX_C_COMPILER " " + flags + " -std=c99 -Wall -Wextra " +
                                quoted(consumer + "/consumer.c") + " " + pc + " -o " +
                                quoted(dir.file("c_shared")) + "; " PLX_CXX_COMPILER " " + flags +
                                " -std=c++17 -Wall -Wextra " + quoted(consumer + "/consumer.cpp") +
                                " " + pc + " -o " + quoted(dir.file("cpp_shared")),
                            pkgConfigEnv());
    ASSERT_EQ(build.exitStatus, 0) << build.out << build.err;
    expectCHostWorks("c_shared", runEnv());
    expectCppHostWorks("cpp_shared", runEnv());

    // The failure path: with no server at the address, the host must end by itself with status 1.
    // A crash or a success would both fail this check.
    RunResult wrong = step({dir.file("c_shared"), "127.0.0.1:9", "plx", kRead, dir.file("w.log")},
                           {{"LD_LIBRARY_PATH", libdir}});
    EXPECT_EQ(wrong.exitStatus, 1) << "no server there: " << wrong.err;
}

TEST_F(InstalledPackageTest, HostsLinkedStaticallyWithPkgConfigTalkToTheServer) {
    // Skipping ends the body here, before anything is built; SetUp has already run by then.
    if (PLX_CONSUMER_STATIC_LINK == 0) {
        GTEST_SKIP() << "no static libraries installed, or a sanitizer build (the sanitizers "
                        "cannot link a fully static program)";
    }
    // A fully static program: no library path is needed to run it.
    const std::string pc = "$(pkg-config --static --cflags --libs plxclient)";
    RunResult build = shell(
        PLX_C_COMPILER " -static -std=c99 -Wall -Wextra " + quoted(consumer + "/consumer.c") + " " +
            pc + " -o " + quoted(dir.file("c_static")) +
            "; " PLX_CXX_COMPILER " -static -std=c++17 -Wall -Wextra " +
            quoted(consumer + "/consumer.cpp") + " " + pc + " -o " + quoted(dir.file("cpp_static")),
        pkgConfigEnv());
    ASSERT_EQ(build.exitStatus, 0) << build.out << build.err;
    expectCHostWorks("c_static", {{"PLX_PASSWORD", "s3cret!"}});
    expectCppHostWorks("cpp_static", {});
}

TEST_F(InstalledPackageTest, HostsBuiltWithFindPackageTalkToTheServer) {
    const std::string cmake = PLX_CMAKE_COMMAND;
    // CMAKE_PREFIX_PATH leads find_package to the staged package configuration below the library
    // folder. The build folder is in dir, so the consumer's source folder is not used for build
    // output.
    RunResult configure = step(
        {cmake, "-S", consumer, "-B", dir.file("build"), "-DCMAKE_PREFIX_PATH=" + stage + "/usr",
         "-DCMAKE_C_COMPILER=" PLX_C_COMPILER, "-DCMAKE_CXX_COMPILER=" PLX_CXX_COMPILER,
         "-DCMAKE_C_FLAGS=" + flags, "-DCMAKE_CXX_FLAGS=" + flags,
         "-DCONSUMER_WERROR=" PLX_CONSUMER_WERROR, "-DCMAKE_BUILD_TYPE=Release"});
    ASSERT_EQ(configure.exitStatus, 0) << configure.out << configure.err;
    RunResult build = step({cmake, "--build", dir.file("build")});
    ASSERT_EQ(build.exitStatus, 0) << build.out << build.err;

    expectCHostWorks("build/consumer", runEnv());
    expectCppHostWorks("build/consumer_cpp", runEnv());
    // What follows needs the static libraries, so the test ends here when they were not installed.
    if (!PLX_STATIC_INSTALLED) {
        return;
    }
    // The static targets: nothing of plxclient is loaded at run time.
    expectCHostWorks("build/consumer_static", {{"PLX_PASSWORD", "s3cret!"}});
    expectCppHostWorks("build/consumer_cpp_static", {});
    // The run above, without a library path, would also succeed if the system had these libraries
    // installed, so the program's dynamic section is read as well. LC_ALL=C keeps readelf's output
    // untranslated.
    RunResult needed = shell("LC_ALL=C readelf -d " + quoted(dir.file("build/consumer_static")));
    EXPECT_FALSE(contains(needed.out, "libplxclient")) << needed.out;
    EXPECT_FALSE(contains(needed.out, "libzebtext")) << needed.out;

    // A project in C alone, linked by the C compiler driver: the static target brings the
    // C++ runtime itself.
    RunResult configureC =
        step({cmake, "-S", PLX_C_CONSUMER_SOURCE_DIR, "-B", dir.file("build-c"),
              "-DCMAKE_PREFIX_PATH=" + stage + "/usr", "-DCMAKE_C_COMPILER=" PLX_C_COMPILER,
              "-DCMAKE_C_FLAGS=" + flags, "-DCMAKE_BUILD_TYPE=Release"});
    ASSERT_EQ(configureC.exitStatus, 0) << configureC.out << configureC.err;
    RunResult buildC = step({cmake, "--build", dir.file("build-c")});
    ASSERT_EQ(buildC.exitStatus, 0) << buildC.out << buildC.err;
    expectCHostWorks("build-c/consumer_c_static", {{"PLX_PASSWORD", "s3cret!"}});
}

TEST_F(InstalledPackageTest, VersionHeaderGivesTheVersionAsNumbers) {
    // "-E -dM" prints the macros defined after preprocessing instead of compiling. grep ends the
    // pipeline and returns 1 when no line matches, so a header without these macros already stops
    // the test at the assertion below.
    RunResult macros = shell("printf '#include <plxclient/version.h>\\n' | " PLX_C_COMPILER
                             " -std=c99 -E -dM -I " +
                             quoted(includedir) + " -x c - | grep PLXCLIENT_VERSION_");
    ASSERT_EQ(macros.exitStatus, 0) << macros.err;
    // The line end makes the number match exactly: for the value 1, "... 1" followed by a line end
    // is not found in a line ending in 12.
    const auto define = [](const char* name, int value) {
        return std::string("#define ") + name + " " + std::to_string(value) + "\n";
    };
    EXPECT_TRUE(contains(macros.out, define("PLXCLIENT_VERSION_MAJOR", PLX_PROJECT_VERSION_MAJOR)))
        << macros.out;
    EXPECT_TRUE(contains(macros.out, define("PLXCLIENT_VERSION_MINOR", PLX_PROJECT_VERSION_MINOR)))
        << macros.out;
    EXPECT_TRUE(contains(macros.out, define("PLXCLIENT_VERSION_PATCH", PLX_PROJECT_VERSION_PATCH)))
        << macros.out;
    // The number compares as MAJOR * 10000 + MINOR * 100 + PATCH in the preprocessor.
    const int number = PLX_PROJECT_VERSION_MAJOR * 10000 + PLX_PROJECT_VERSION_MINOR * 100 +
                       PLX_PROJECT_VERSION_PATCH;
    // Compiles only if the header's number equals the one computed here, since #error fails the
    // compilation otherwise; version 2.3.4 would have to give 20304. An undefined macro counts as
    // 0 in #if, so a missing one is caught too for any version above 0.0.0.
    RunResult compare = shell(
        "printf '#include <plxclient/version.h>\\n#if PLXCLIENT_VERSION_NUM "
        "!= " +
        std::to_string(number) +
        "\\n#error wrong\\n#endif\\n' | " PLX_C_COMPILER " -std=c99 -fsyntax-only -I " +
        quoted(includedir) + " -x c -");
    EXPECT_EQ(compare.exitStatus, 0) << compare.err;
}

TEST_F(InstalledPackageTest, RunpathOnlyWhereTheLibraryFolderIsNoSystemFolder) {
    // Configured for /usr (a package build), the libraries and programs carry no RUNPATH:
    // the dynamic linker searches the library folder anyway. For another prefix they find
    // the libraries through $ORIGIN.
    for (const std::string& file : {libdir + "/libplxclient.so", libdir + "/libzebtext.so",
                                    stage + "/usr/bin/plx", stage + "/usr/bin/plx-mock-server"}) {
        RunResult dynamic = shell("LC_ALL=C readelf -d " + quoted(file));
        ASSERT_EQ(dynamic.exitStatus, 0) << dynamic.err;
        // Linkers write one tag or the other depending on their settings, and both embed a search
        // path, so either counts.
        const bool runpath = contains(dynamic.out, "(RUNPATH)") || contains(dynamic.out, "(RPATH)");
        if (file.find("mock-server") != std::string::npos) {
            EXPECT_FALSE(contains(dynamic.out, "libplxclient")) << file << ": " << dynamic.out;
            continue;  // links no library of ours
        }
        // Both ways are checked: a search path where none is expected fails just as a missing one
        // does.
        EXPECT_EQ(runpath, PLX_EXPECT_RUNPATH != 0) << file << ": " << dynamic.out;
        if (runpath) {
            // The dynamic linker replaces $ORIGIN with the folder of the file that holds it, so
            // the path still fits when the whole tree is moved.
            EXPECT_TRUE(contains(dynamic.out, "$ORIGIN")) << file << ": " << dynamic.out;
        }
    }
}

TEST_F(InstalledPackageTest, TheReadmeExampleHostsBuildWithFindPackageAndTalkToTheServer) {
    const std::string cmake = PLX_CMAKE_COMMAND;
    RunResult configure =
        step({cmake, "-S", PLX_EXAMPLE_SOURCE_DIR, "-B", dir.file("example"),
              "-DCMAKE_PREFIX_PATH=" + stage + "/usr", "-DCMAKE_C_COMPILER=" PLX_C_COMPILER,
              "-DCMAKE_CXX_COMPILER=" PLX_CXX_COMPILER, "-DCMAKE_C_FLAGS=" + flags,
              "-DCMAKE_CXX_FLAGS=" + flags});
    ASSERT_EQ(configure.exitStatus, 0) << configure.out << configure.err;
    RunResult build = step({cmake, "--build", dir.file("example")});
    ASSERT_EQ(build.exitStatus, 0) << build.out << build.err;

    tooltest::MockServer server;
    ASSERT_TRUE(server.started());
    // Both hosts use the same server and the same log name, so the log is read straight after each
    // run, before the next host starts.
    for (const std::string host : {"host_c", "host_cpp"}) {
        // In the example folder, where the host writes exchange.log.
        RunResult run =
            shell("cd " + quoted(dir.file("example")) + "; ./" + host + " " + server.hostPort(),
                  runEnv());
        EXPECT_EQ(run.exitStatus, 0) << host << ": " << run.err;
        EXPECT_TRUE(contains(run.out, "Status=\"Success\" Object=\"Customer\" Action=\"Read\""))
            << host << ": " << run.out;
        const std::string log = dir.read("example/exchange.log");
        EXPECT_TRUE(contains(log, "ACTION='LOGOFF'")) << host << ": " << log;
        EXPECT_FALSE(contains(log, "s3cret!")) << host << ": " << log;
    }
}

TEST_F(InstalledPackageTest, InstalledProgramsFindTheInstalledLibraries) {
    tooltest::MockServer server;
    ASSERT_TRUE(server.started());
    // An object name other than kRead's, so that finding it in the reply shows that the program
    // sent this file's request.
    dir.write("request.xml", "<Request Object='Installed' Action='Read'/>");
    // Through their RUNPATH; configured for /usr there is none (the system folder needs
    // none), so the staged library folder is named as the system one would be found.
    EnvChanges env = {{"PLX_PASSWORD", "s3cret!"}};
    if (!PLX_EXPECT_RUNPATH) {
        env["LD_LIBRARY_PATH"] = libdir;
    }
    RunResult plx = step({stage + "/usr/bin/plx", "--logon", "--user", "plx", server.hostPort(),
                          dir.file("request.xml")},
                         env);
    EXPECT_EQ(plx.exitStatus, 0) << plx.err;
    EXPECT_TRUE(contains(plx.out, "Object=\"Installed\"")) << plx.out;
    // Run without the library path even where plx needs one, as this program links neither of the
    // installed libraries.
    RunResult version = step({stage + "/usr/bin/plx-mock-server", "--version"});
    EXPECT_EQ(version.exitStatus, 0) << version.err;
}

}  // namespace
