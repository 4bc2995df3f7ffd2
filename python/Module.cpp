// The Python module plxclient (its compiled part, plxclient._plxclient): Session over
// HTTPSession. The exceptions and the kinds of failure are Python's own (plxclient._errors);
// the trace of the exchanges goes to the logger "plxclient" at DEBUG.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "platform/PLXError.h"
#include "python/PythonSession.h"
#include "session/HTTPSession.h"
#include "transport/ConnectionSettings.h"
#include "transport/URLConnection.h"

namespace py = pybind11;

namespace {

// From plxclient._errors, kept for the life of the process: the base exception, the maker
// of a RequestError of the class its kind gives, ResponseError and FailureKind.
PyObject* errorType = nullptr;
// These are raw pointers with owned references, so no static destructor touches a reference count
// after the interpreter is gone. Module initialisation fills all four before the Session class is
// registered, so the functions below use them without a null check.
PyObject* makeRequestError = nullptr;
PyObject* responseErrorType = nullptr;
PyObject* failureKindType = nullptr;

// UTF-8 from the library as str. errors: "replace" for texts meant to be read,
// "surrogateescape" for replies, so that no byte of a reply in another encoding is lost.
py::str decode(const std::string& text, const char* errors) {
    // Needs the interpreter lock. With "surrogateescape" a stray byte 0xE9 becomes U+DCE9, which
    // encodes back to the same byte; with "replace" it becomes U+FFFD and the byte is lost.
    PyObject* result =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), errors);
    // A null result comes with a Python error already pending; error_already_set picks that error
    // up and carries it through the C++ frames.
    if (result == nullptr) {
        throw py::error_already_set();
    }
    // The decoder returned a new reference, so it is taken over as it is; borrowing here would add
    // a second count and leak the string.
    return py::reinterpret_steal<py::str>(result);
}

py::object textOrNone(const std::string& text) {
    // An empty text means there is no value to report, and Python callers see that as None rather
    // than as "".
    if (text.empty()) {
        return py::none();
    }
    return decode(text, "replace");
}

// Deletes a Session's object without the interpreter lock: a session in logon mode that is
// dropped without close() logs off, and other threads go on meanwhile. While the interpreter
// shuts down the lock is kept.
struct ReleasingDelete {
    void operator()(PythonSession* session) const {
        // Once shutdown has begun, a thread that gives up the lock may never get it back, so the
        // destructor then runs with the lock held.
        if (session != nullptr && !isFinalizing()) {
            // The guard lives until the end of this block, so the whole destructor, including a
            // logoff exchange, runs unlocked and the lock is back before Python continues its
            // deallocation.
            py::gil_scoped_release release;
            delete session;
        } else {
            delete session;
        }
    }
    static bool isFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
        // The function has a public name from 0x030D0000 (Python 3.13) on; older interpreters
        // offer it only with the leading underscore.
        return Py_IsFinalizing() != 0;
#else
        return _Py_IsFinalizing() != 0;
#endif
    }
};
using SessionHolder = std::unique_ptr<PythonSession, ReleasingDelete>;

[[noreturn]] void raiseRequestError(const PythonSession::Outcome& outcome) {
    // The maker is called like any Python function and returns a finished exception object. An
    // error raised inside that call leaves here as itself, in place of the RequestError.
    py::object error = py::reinterpret_borrow<py::object>(makeRequestError)(
        outcome.kind, decode(outcome.errorText, "replace"), textOrNone(outcome.failureDetail),
        textOrNone(outcome.serverErrorCode));
    // The maker chooses the class, so the type is read from the object it returned.
    // PyErr_SetObject takes references of its own, which lets the local error go out of scope
    // while the exception is pending.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// An accepted reply whose response failed: ResponseError with the reply and the first error.
[[noreturn]] void raiseResponseError(const PythonSession::Outcome& outcome) {
    // The reply is decoded in the same way as the value execute returns, so the exception carries
    // exactly the text a caller would have got with check=False.
    py::object error = py::reinterpret_borrow<py::object>(responseErrorType)(
        decode(outcome.responseText, "surrogateescape"), textOrNone(outcome.serverErrorCode),
        textOrNone(outcome.replyFailureMessage));
    PyErr_SetObject(responseErrorType, error.ptr());
    throw py::error_already_set();
}

// The trace of one call, for the logger "plxclient" at DEBUG: made (with the interpreter lock
// held) only when that logger takes DEBUG records; each line takes the lock again, as the
// exchange runs without it.
class LoggingTrace : public PLX::ExchangeTrace {
  public:
    // Gives null when the logger refuses DEBUG, and the exchange then runs without a trace. The
    // question is asked once per call, so switching DEBUG on during an exchange takes effect with
    // the next call.
    static std::unique_ptr<LoggingTrace> ifEnabled() {
        py::object logger = py::module_::import("logging").attr("getLogger")("plxclient");
        if (!logger.attr("isEnabledFor")(10).cast<bool>()) {  // logging.DEBUG
            return nullptr;
        }
        // The constructor is private, which std::make_unique could not reach, hence the plain new.
        // Only the bound debug method is kept; the logger itself is not needed again.
        return std::unique_ptr<LoggingTrace>(new LoggingTrace(logger.attr("debug")));
    }
    void step(const std::string& line) override {
        // Called from inside an exchange, possibly with the session's own lock held. The lock
        // order is therefore session first, interpreter second, and code that waits for a session
        // must not hold the interpreter lock, or two threads could block each other.
        py::gil_scoped_acquire acquire;
        try {
            // The line is passed as an argument to "%s", so a percent sign in it, as in "/a%20b",
            // is never read as a format. The decoding stands inside the try as well, so its
            // failure is handled like that of a log handler.
            debug("%s", decode(line, "replace"));
        } catch (py::error_already_set& e) {
            // A handler that fails must not fail the exchange; Python reports it as unraisable.
            e.discard_as_unraisable("plxclient trace");
        }
    }
    ~LoggingTrace() override {
        py::gil_scoped_acquire acquire;
        // Members are destroyed after this body, when the guard has already let go of the lock.
        // Emptying the member here drops the reference while the lock is held, and leaves nothing
        // for the member's own destructor to release.
        debug = py::object();
    }

  private:
    explicit LoggingTrace(py::object debug) : debug(std::move(debug)) {}
    py::object debug;
};

// Texts handed to the library end at a zero byte there; one inside would cut them short.
void refuseZeroByte(const std::string& text, const std::string& what) {
    // The search covers the full length, not just the part before the first zero. A Python text
    // "host\0x" arrives with size 6 and is refused, where a C string would end after "host".
    if (text.find('\0') != std::string::npos) {
        throw py::value_error(what + ": embedded null character");
    }
}

// A text, bytes or path as the bytes the file system sees.
std::string fileSystemBytes(const py::handle& value) {
    // os.fsencode takes str, bytes and path objects and raises TypeError for anything else.
    // Surrogate escapes in a str turn back into their original bytes on the usual POSIX setup, so
    // a file name that is not valid text survives the trip.
    return py::module_::import("os").attr("fsencode")(value).cast<std::string>();
}

// The keyword arguments beyond the fixed ones as (name, value) texts. None leaves a setting
// at its default; numbers are given as their decimal text, paths as file-system text.
PythonSession::Settings toSettings(const py::kwargs& kwargs) {
    // Needs the interpreter lock throughout. The result holds only C++ strings, so the session can
    // be built from it after the lock is released.
    PythonSession::Settings settings;
    for (const auto& [key, value] : kwargs) {
        const std::string keyText = py::str(key);
        if (value.is_none()) {
            continue;
        }
        std::string text;
        // This test must come before the one for int: bool is a subclass of int in Python, so True
        // would otherwise pass as the number "1".
        if (PyBool_Check(value.ptr())) {
            throw py::type_error(keyText + " takes a number or a text, not a bool");
        } else if (PyLong_Check(value.ptr())) {
            // Decimal digits also for int subclasses such as IntEnum, whose str() is a name.
            PyObject* digits = PyNumber_ToBase(value.ptr(), 10);
            // The conversion can fail, for instance for an int with more digits than Python agrees
            // to write in decimal; its own error is passed on.
            if (digits == nullptr) {
                throw py::error_already_set();
            }
            text = py::reinterpret_steal<py::str>(digits);
        } else if (PyFloat_Check(value.ptr())) {
            // The text is Python's own spelling, so 10.0 becomes "10.0" and not "10". Whether a
            // setting accepts that is decided when the session is built.
            text = py::str(value);
        } else if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
                   py::hasattr(value, "__fspath__")) {
            // Every text setting takes the file-system encoding, not just paths. Only this branch
            // needs the check for a zero byte, since the text of a number cannot contain one.
            text = fileSystemBytes(value);
            refuseZeroByte(text, keyText);
        } else {
            throw py::type_error(keyText + " takes a number, a text or a path, not " +
                                 std::string(py::str(value.get_type().attr("__name__"))));
        }
        // The library reads "connect_timeout" as "connect-timeout".
        settings.emplace_back(keyText, text);
    }
    // The settings stand in the order the caller wrote them, as Python keeps the order of keyword
    // arguments.
    return settings;
}

// Keyword form of a setting name, for messages.
std::string keywordName(std::string name) {
    // The name was taken by value, so the change stays in this copy: "connect-timeout" comes back
    // as "connect_timeout" and the caller's string is untouched.
    for (char& c : name) {
        if (c == '-') {
            c = '_';
        }
    }
    return name;
}

// The factory behind Session(...). Whatever touches Python objects, including the conversion of
// the settings, comes before the lock is released. Exceptions not caught here, such as PLXError,
// go on to the translator registered with the module.
SessionHolder createSession(const std::string& address, const std::optional<std::string>& user,
                            const std::optional<std::string>& password, std::optional<bool> https,
                            bool logon, const py::kwargs& kwargs) {
    refuseZeroByte(address, "address");
    // An https:// address means HTTPS whatever https says, as in every front end: what the
    // host wrote in the address never goes out in clear.
    const bool useHttps = https.value_or(false) || HTTPSession::addressImpliesHttps(address);
    // None is treated as an empty text here and in the constructor call below. The messages name
    // the argument but never repeat its value, which matters most for the password.
    refuseZeroByte(user.value_or(""), "user");
    refuseZeroByte(password.value_or(""), "password");
    const PythonSession::Settings settings = toSettings(kwargs);
    try {
        // When the constructor throws, unwinding destroys this guard before a handler below runs,
        // so the handlers can create Python exceptions with the lock held.
        py::gil_scoped_release release;
        return SessionHolder(new PythonSession(address, user.value_or(""), password.value_or(""),
                                               useHttps, logon, settings));
    } catch (const UnknownSetting& e) {
        // The wording follows Python's own message for an unexpected keyword, and the name is put
        // back into its underscore form so that it matches what the caller could have typed.
        throw py::type_error("Session() got an unexpected keyword argument '" +
                             keywordName(e.what()) + "'");
    } catch (const BadSettingValue& e) {
        throw py::value_error(e.what());
    }
}

// The session's texts, read without holding the interpreter lock (another thread may be in
// an exchange on the same session, holding the session's own lock).
template <typename Read>
auto released(const PythonSession& session, Read read) {
    // read must not touch Python objects, as it runs unlocked. The plain auto return type drops
    // references, so the caller gets a value of its own and nothing that points into the session;
    // turning it into a Python object is left to the caller, when the lock is back.
    py::gil_scoped_release release;
    return read(session);
}

const char* const kModuleDoc = R"doc(Client for the PLX server's XML API.

A Session talks to one server: it sends API requests one at a time and gives back the
reply text, or raises RequestError with a ready-made failure text, its cause, the
server's error code and the kind of failure (a subclass by kind: ConnectError, Timeout,
TLSError, CertificateError, ProxyError, HTTPStatusError, RefusedError, PasswordError,
NotAnAPIReply), or ResponseError when the reply was accepted but a response in it failed. The library judges every reply (transport failures, time-outs, HTML
pages instead of API replies, refusals by the server), keeps session cookies, checks TLS
certificates and writes an optional exchange log in which passwords are masked.

    import plxclient
    with plxclient.Session("127.0.0.1:8080", user="plx", password=pw, logon=True) as s:
        s.start_exchange_log("exchange.log")
        reply = s.execute("<Request Object='Customer' Action='Read'/>")

Sessions release the interpreter lock for every exchange, so threads with a session each
run in parallel. Each step of the exchanges (the request's head as "> " lines, the reply's
as "< " lines, with cookie values and credentials as "********") goes to the logger
"plxclient" at DEBUG, when that logger takes DEBUG records.
)doc";

const char* const kSessionDoc = R"doc(A conversation with one PLX server.

Session(address, *, user=None, password=None, https=None, logon=False, **settings)

address: host, "host:port", "host:port/instance" or an address with a scheme such as
"https://host:8443/plx". user, password: the logon of logon mode (None counts as empty).
https: reach the service over HTTPS, with the server's certificate checked. An address
that begins with "https://" always means HTTPS, whatever https says. logon: logon
mode: the first request logs on (and is then sent), and ending the session logs off.

Further keyword arguments are the library's connection settings (below), by the names
the C API and the plx command use, with "_" for "-". Values are ints, texts or paths; None
leaves a setting at its default. An unknown name raises TypeError, a value a setting does
not take raises ValueError. A session that cannot be created raises plxclient.Error.

Used as a context manager, leaving the with block closes the session (logging off in
logon mode). One exchange runs on a session at a time: threads sharing a Session wait for
each other; give each thread its own Session to run them in parallel.

Settings:
)doc";

// The class documentation with the settings' vocabulary as the library gives it, so that
// help() lists every name the library takes.
std::string sessionDoc() {
    std::string doc = kSessionDoc;
    for (const PLX::ConnectionSettings::Name& setting : PLX::ConnectionSettings::names()) {
        // The names are shown in the keyword form, so an entry can be copied from help() into a
        // call.
        std::string entry = "  " + keywordName(setting.name) + "=" + setting.value;
        // Pads the entry to column 26 and guarantees a blank before the help text: 15 characters
        // grow to 26, 25 also to 26, and a long entry of 30 becomes 31 and pushes its help text to
        // the right.
        entry.resize(std::max<std::size_t>(entry.size() + 1, 26), ' ');
        doc += entry + setting.help + "\n";
    }
    return doc;
}

const char* const kExecuteDoc =
    R"doc(Sends one API request (the inside of the request envelope, for example
"<Request Object='Customer' Action='Read'/>") and returns the reply text. The interpreter
lock is released while the exchange runs.

When the reply is not accepted (no answer or a time-out, an HTML page, a refusal by the
server), raises RequestError (of the subclass its kind gives), or with check=False returns
None and leaves the failure in error_text and failure_kind. When the reply was accepted but
a response in it has a Status other than Success, raises ResponseError (reply, server_code,
message), or with check=False returns the reply for the caller to read. record=False keeps
the request out of the exchange log. Bytes of the
reply that are not UTF-8 come back as surrogate escapes (errors="surrogateescape").
)doc";

}  // namespace

PYBIND11_MODULE(_plxclient, m) {
    m.doc() = kModuleDoc;
    m.attr("__version__") = PLX_VERSION_TEXT;
    // Built from the same list as the class documentation, in the same spelling, so SETTINGS and
    // help() name the same settings.
    py::list settingNames;
    for (const PLX::ConnectionSettings::Name& setting : PLX::ConnectionSettings::names()) {
        settingNames.append(keywordName(setting.name));
    }
    m.attr("SETTINGS") = py::tuple(settingNames);

    // The Python side must define the four names fetched below. If the import or one of them
    // fails, the exception leaves this function and the import of the module fails with it.
    py::module_ errors = py::module_::import("plxclient._errors");
    // The py::object fetches the attribute and owns it; release() hands that reference to the
    // pointer without lowering the count. Nothing gives it back later, which is what keeps the
    // class alive.
    errorType = py::object(errors.attr("Error")).release().ptr();
    makeRequestError = py::object(errors.attr("_request_error")).release().ptr();
    responseErrorType = py::object(errors.attr("ResponseError")).release().ptr();
    failureKindType = py::object(errors.attr("FailureKind")).release().ptr();

    // Turns library errors that leave a bound function into plxclient.Error. An exception that
    // neither handler matches leaves the lambda again, and pybind11 offers it to the next
    // translator, so value_error, type_error and pending Python errors keep their usual meaning.
    py::register_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) {
                std::rethrow_exception(pending);
            }
        } catch (const PLXError& e) {
            PyErr_SetString(errorType, e.what());
        } catch (const SessionClosed& e) {
            PyErr_SetString(errorType, e.what());
        }
    });

    // Put together once, at import, and kept for the life of the process, so the pointer handed to
    // the class stays valid.
    static const std::string sessionText = sessionDoc();
    // Naming SessionHolder here makes pybind11 destroy sessions through ReleasingDelete when the
    // last Python reference goes, and not with a plain delete under the lock.
    py::class_<PythonSession, SessionHolder> session(m, "Session", sessionText.c_str());
    // Without this the class would show itself as part of the compiled submodule; errors, help()
    // and repr of the class now name the public package.
    session.attr("__module__") = "plxclient";
    session
        .def(py::init(&createSession), py::arg("address"), py::kw_only(),
             py::arg("user") = py::none(), py::arg("password") = py::none(),
             py::arg("https") = py::none(), py::arg("logon") = false)
        .def(
            "execute",
            [](PythonSession& self, const std::string& request, bool check,
               bool record) -> std::optional<py::str> {
                PythonSession::Outcome outcome;
                // Created before the lock is released and destroyed after it is back. Both steps
                // work on Python objects.
                const std::unique_ptr<LoggingTrace> trace = LoggingTrace::ifEnabled();
                {
                    py::gil_scoped_release release;
                    // The request is already a C++ string here, so a long exchange needs nothing
                    // from Python except the lock that each trace line takes for itself.
                    outcome = self.execute(request, record, trace.get());
                }
                // From here on Python objects are made, so this part stands outside the block that
                // released the lock. The outcome is this call's own copy, which another thread's
                // request on the same session cannot change.
                if (outcome.accepted) {
                    if (check && outcome.replyFailed) {
                        raiseResponseError(outcome);
                    }
                    return decode(outcome.responseText, "surrogateescape");
                }
                if (check) {
                    raiseRequestError(outcome);
                }
                // Becomes None in Python. The properties that explain the failure describe the
                // session's latest request, so with a shared session another thread may have
                // replaced them by the time they are read.
                return std::nullopt;
            },
            py::arg("request"), py::kw_only(), py::arg("check") = true, py::arg("record") = true,
            kExecuteDoc)
        .def(
            "logon",
            [](PythonSession& self) {
                PythonSession::Outcome outcome;
                const std::unique_ptr<LoggingTrace> trace = LoggingTrace::ifEnabled();
                {
                    py::gil_scoped_release release;
                    outcome = self.logon(trace.get());
                }
                // There is no check argument here and nothing is returned: a refused logon always
                // raises, and a normal return means that the outcome was accepted.
                if (!outcome.accepted) {
                    raiseRequestError(outcome);
                }
            },
            "Logs on now (logon mode, when not logged on yet); raises RequestError when the "
            "server refuses. execute() logs on by itself, so this is only needed to check the "
            "logon before the first request.")
        .def(
            "start_exchange_log",
            [](PythonSession& self, const py::object& path, bool renameOnClose) {
                // Encoded while the lock is still held, since this calls into Python; the unlocked
                // block below uses only the resulting bytes.
                const std::string fileName = fileSystemBytes(path);
                refuseZeroByte(fileName, "path");
                bool started = false;
                {
                    py::gil_scoped_release release;
                    started = self.startExchangeLog(fileName, renameOnClose);
                }
                if (!started) {
                    // The library's cause, e.g. that the name is a FIFO, not a regular file.
                    // Without the interpreter lock: another thread's exchange on this session
                    // may hold the session's lock and want the interpreter's for its trace.
                    std::string why =
                        released(self, [](const PythonSession& s) { return s.failureDetail(); });
                    // The exception needs a readable reason even when the session gives no cause.
                    if (why.empty()) {
                        why = "cannot open the exchange log for writing";
                    }
                    // The tuple becomes the arguments of OSError: errno, strerror and filename. No
                    // error number is known, so errno is None and the exception stays a plain
                    // OSError instead of a subclass such as FileNotFoundError. The file name is
                    // the object the caller passed, not its encoded bytes.
                    PyErr_SetObject(PyExc_OSError, py::make_tuple(py::none(), why, path).ptr());
                    throw py::error_already_set();
                }
            },
            py::arg("path"), py::kw_only(), py::arg("rename_on_close") = false,
            "Starts the exchange log: opens path for writing (emptying it) and records every "
            "request and reply from now on; passwords appear as \"********\". "
            "rename_on_close: when the log is closed (end_session(), close()), the file is "
            "renamed with a time stamp. Raises OSError, whose strerror says why, when the "
            "file cannot be opened.")
        .def(
            "end_session",
            [](PythonSession& self) {
                // Order matters: locals are destroyed in reverse, so the guard declared next takes
                // the lock back first, and the trace lets go of its Python reference afterwards.
                const std::unique_ptr<LoggingTrace> trace = LoggingTrace::ifEnabled();
                py::gil_scoped_release release;
                // May run a logoff exchange, hence the trace and the released lock. No outcome is
                // examined here, unlike in logon.
                self.endSession(trace.get());
            },
            "Logs off when logged on and closes the exchange log. The session stays usable; in "
            "logon mode the next request logs on again.")
        .def(
            "close",
            [](PythonSession& self) {
                // Made even though the call may have nothing to send: whether a logoff is due is
                // known only inside the session, and by then the lock is released.
                const std::unique_ptr<LoggingTrace> trace = LoggingTrace::ifEnabled();
                py::gil_scoped_release release;
                self.close(trace.get());
            },
            "Ends the session (logs off in logon mode, closes the exchange log) and releases "
            "it. Later calls raise plxclient.Error; closing again does nothing.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](PythonSession& self, const py::args&) {
                // The exception details passed by the with statement are ignored. The function
                // returns None, which Python reads as false, so an exception raised in the with
                // block continues after the session has been closed.
                const std::unique_ptr<LoggingTrace> trace = LoggingTrace::ifEnabled();
                py::gil_scoped_release release;
                self.close(trace.get());
            },
            "Closes the session.")
        .def("__repr__",
             [](const PythonSession& self) {
                 // Both texts are built from C++ strings without the interpreter lock. Printing a
                 // session that is busy in another thread may wait for that exchange, but the
                 // remaining Python threads keep running meanwhile.
                 return released(self, [](const PythonSession& s) {
                     return s.isClosed() ? std::string("<plxclient.Session (closed)>")
                                         : "<plxclient.Session " + s.serverHost() + ">";
                 });
             })
        .def_property_readonly(
            "response_text",
            [](const PythonSession& self) {
                // The inner call finishes first and takes the lock back on its way out, so the
                // decoding around it runs with the lock held.
                return decode(
                    released(self, [](const PythonSession& s) { return s.responseText(); }),
                    "surrogateescape");
            },
            "The text of the last reply (also of one that was not accepted).")
        .def_property_readonly(
            "error_text",
            [](const PythonSession& self) {
                return decode(released(self, [](const PythonSession& s) { return s.errorText(); }),
                              "replace");
            },
            "The failure text of the last request; empty after a request that was accepted.")
        .def_property_readonly(
            "failure_detail",
            [](const PythonSession& self) {
                // An empty text stays "" here, whereas server_code below turns it into None.
                return decode(
                    released(self, [](const PythonSession& s) { return s.failureDetail(); }),
                    "replace");
            },
            "The cause of the last failure in one line; empty after a success.")
        .def_property_readonly(
            "server_code",
            [](const PythonSession& self) {
                return textOrNone(
                    released(self, [](const PythonSession& s) { return s.serverErrorCode(); }));
            },
            "The server's error code in the last reply, or None.")
        .def_property_readonly(
            "failure_kind",
            [](const PythonSession& self) {
                // Read as a plain int without the lock; the enum object is made only after the
                // lock is back.
                const int kind =
                    released(self, [](const PythonSession& s) { return s.failureKind(); });
                // Calling the enum class with a number looks up its member. A number it does not
                // define raises ValueError, so the Python enum must keep the same numbering as the
                // library.
                return py::reinterpret_borrow<py::object>(failureKindType)(kind);
            },
            "The kind of the last request's failure, a FailureKind (NONE after an accepted "
            "reply).")
        .def_property_readonly(
            "timings",
            [](const PythonSession& self) {
                // Copied in one read, so all entries of the dict belong to the same exchange even
                // when another thread starts a new one right after.
                const PLX::ExchangeTimings t =
                    released(self, [](const PythonSession& s) { return s.timings(); });
                py::dict d;
                // The times add up from the start of the exchange, so the length of a step is a
                // difference: connect 0.030 and tls 0.080 mean that TLS took 0.050 seconds. Each
                // access builds a new dict, and changing it does not affect the session.
                d["name_lookup"] = t.nameLookup;
                d["connect"] = t.connect;
                d["tls"] = t.tls;
                d["request_sent"] = t.requestSent;
                d["first_byte"] = t.firstByte;
                d["total"] = t.total;
                d["bytes_written"] = t.bytesWritten;
                d["bytes_read"] = t.bytesRead;
                d["reused"] = t.reused;
                d["tls_resumed"] = t.tlsResumed;
                return d;
            },
            "How the last request's exchange went: seconds from its start to the end of each "
            "step (name_lookup, connect, tls, request_sent, first_byte, total; 0 for a step that "
            "did not happen), bytes_written and bytes_read, and whether the connection was "
            "reused and TLS resumed.")
        .def_property_readonly(
            "logged_on",
            [](const PythonSession& self) {
                // A momentary answer: with a shared session another thread may log on or off
                // before the caller acts on it.
                return released(self, [](const PythonSession& s) { return s.isLoggedOn(); });
            },
            "True while the session is logged on (logon mode).")
        .def_property_readonly(
            "closed",
            [](const PythonSession& self) {
                return released(self, [](const PythonSession& s) { return s.isClosed(); });
            },
            "True after close().")
        .def_property_readonly(
            "server_host",
            [](const PythonSession& self) {
                // Returned as a C++ string, which pybind11 decodes as strict UTF-8, without the
                // replacement or escaping that decode applies to texts from the server.
                return released(self, [](const PythonSession& s) { return s.serverHost(); });
            },
            "The server's host as taken from the address.")
        .def_property_readonly(
            "service_url",
            [](const PythonSession& self) {
                return released(self, [](const PythonSession& s) { return s.serviceUrl(); });
            },
            "The address of the XML service, for example \"http://host:8080/plx/XmlService\".");
}
