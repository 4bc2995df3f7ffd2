#ifndef PLXCLIENT_CAPI_PLXCLIENT_H
#define PLXCLIENT_CAPI_PLXCLIENT_H

/*
 * The C interface of libplxclient: one session object per PLX server.
 *
 * Texts are NUL-terminated UTF-8. No function raises a C++ exception across this boundary.
 * A session is used by one thread at a time; different sessions may be used on different
 * threads. The library starts a helper thread for each lookup of a host name, so that
 * connect-timeout and max-time bound a resolver that does not answer; a helper thread
 * whose lookup timed out outlives it and ends on its own when the resolver answers.
 *
 *     const char* error = NULL;
 *     plx_session* s = plx_session_create("server:8080", "user", pw, 0, 0, &error);
 *     if (s == NULL) { fprintf(stderr, "%s\n", error); return 1; }
 *     if (plx_execute(s, "<Request Object='Customer' Action='Read'/>", 1) == 1)
 *         puts(plx_response_text(s));
 *     else
 *         fprintf(stderr, "%s\n", plx_error_text(s));
 *     plx_session_destroy(s);
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLXCLIENT_C_API __attribute__((visibility("default")))

typedef struct plx_session plx_session;

/*
 * What kind of failure a request came to, as data; the numbers are fixed and new kinds come
 * at the end. plx_failure_kind_name gives each a short lower-case name ("name-lookup").
 */
enum plx_failure_kind {
    PLX_FAILURE_NONE = 0,                    /* the reply was accepted */
    PLX_FAILURE_ADDRESS_UNUSABLE = 1,        /* the service address cannot be used */
    PLX_FAILURE_NAME_LOOKUP = 2,             /* the host name did not resolve */
    PLX_FAILURE_CONNECT = 3,                 /* no TCP connection (refused, unreachable) */
    PLX_FAILURE_CONNECT_TIMEOUT = 4,         /* lookup and connect passed connect-timeout */
    PLX_FAILURE_WAIT_TIMEOUT = 5,            /* one wait on the server passed timeout */
    PLX_FAILURE_MAX_TIME = 6,                /* the whole exchange passed max-time */
    PLX_FAILURE_TLS_HANDSHAKE = 7,           /* the TLS handshake failed */
    PLX_FAILURE_CERTIFICATE_NOT_TRUSTED = 8, /* the server's certificate or name did not verify */
    PLX_FAILURE_TRUST_FILE_UNREADABLE = 9,   /* cacert, capath, cert or key cannot be used */
    PLX_FAILURE_PROXY_UNREACHABLE = 10,      /* the proxy could not be reached */
    PLX_FAILURE_PROXY_REFUSED = 11,          /* the proxy refused the tunnel */
    PLX_FAILURE_PROXY_AUTHENTICATION = 12,   /* the proxy asked for credentials (407) */
    PLX_FAILURE_HTTP_STATUS = 13,            /* a status other than 200 */
    PLX_FAILURE_REPLY_CUT = 14,              /* the reply ended before its framing said */
    PLX_FAILURE_REPLY_TOO_LARGE = 15,        /* the reply passed max-reply-size */
    PLX_FAILURE_FRAMING_FAULT = 16,          /* the reply's head or framing cannot be read */
    PLX_FAILURE_SEND_FAILED = 17,            /* the request could not be written */
    PLX_FAILURE_READ_FAILED = 18,            /* reading the reply failed */
    PLX_FAILURE_OUT_OF_MEMORY = 19,          /* memory ran out */
    PLX_FAILURE_NOT_AN_API_REPLY = 20,       /* a reply that is no API reply (HTML, empty) */
    PLX_FAILURE_REFUSED_BY_SERVER = 21,      /* the server refused the request or the logon */
    PLX_FAILURE_PASSWORD_REFUSED = 22,       /* the server refused the logon's password */
    PLX_FAILURE_INTERNAL = 23                /* an error was raised inside the library */
};

/*
 * A line of the exchange trace (plx_set_trace): NUL-terminated, valid during the call only.
 * user is the pointer given to plx_set_trace.
 */
typedef void (*plx_trace_fn)(const char* line, void* user);

/*
 * Creates a session for the server address (host, optional ":port", optional "/path",
 * optionally a scheme), user name and password. An "https://" address is reached over HTTPS
 * whatever use_https says; for any other address use_https non-zero reaches the service over
 * HTTPS. logon_mode: non-zero logs on with the first plx_execute (that call sends the logon
 * message in place of its request) and logs off in plx_session_destroy.
 * NULL texts count as empty. The password is only kept inside the session.
 *
 * Returns the session, which the caller releases with plx_session_destroy, or NULL when it
 * cannot be created; then *error_text (when error_text is not NULL) points to a description
 * that stays valid until the next plx_session_create on the same thread. On success
 * *error_text is set to NULL.
 */
PLXCLIENT_C_API plx_session* plx_session_create(const char* server_address, const char* user_name,
                                                const char* password, int use_https, int logon_mode,
                                                const char** error_text);

/*
 * Sets one connection setting for the session's following requests, by name and text value:
 *
 *   timeout          seconds per wait on the server, 1..3599 (default 30)
 *   connect-timeout  seconds for name lookup plus TCP connect, 1..3599 (default 30)
 *   cacert, capath   CA file (PEM) or hashed CA folder trusted for HTTPS (default: OpenSSL's
 *                    default verify paths, SSL_CERT_FILE and SSL_CERT_DIR)
 *   cert, key        client certificate and its key (PEM) for servers that ask for one;
 *                    without key the key is read from cert
 *   tls-min          "1.2" or "1.3": the oldest TLS version taken (default 1.2)
 *   ciphers          OpenSSL cipher list for TLS 1.2 (default: OpenSSL's default list);
 *                    security level 2 holds either way
 *   ip               "any", "4" or "6" (default any)
 *   max-time         seconds for the whole exchange, 0..86400 (default 0: no bound)
 *   max-reply-size   bytes of one reply, head included (default 1073741824; 0: no bound)
 *   proxy            http://[user:password@]host[:port] of an HTTP proxy (port 1080 when
 *                    none); "" for none
 *                    (default: http_proxy for http, https_proxy for https)
 *   noproxy          comma-separated hosts, .domain suffixes, IP addresses, CIDR ranges
 *                    or * that go direct (default: no_proxy)
 *   keep-alive       0 or 1: keep the connection for the next request to the same server
 *                    (default 0: a new connection per request)
 *   keep-alive-idle  seconds a kept connection may stay unused and still be reused,
 *                    1..3599, lowered by the server's Keep-Alive: timeout=N (default 25)
 *
 * Numbers are decimal digits; an empty file or folder value returns to the default; '_' may
 * stand for '-' (plx options spell the names with '-' only). Files are read by the next request
 * that needs them. Returns 0 when the setting was taken; -1 for an unknown name, a bad value
 * (plx_error_text then names the setting and says why; nothing changed) or a NULL argument.
 */
PLXCLIENT_C_API int plx_session_set(plx_session* session, const char* name, const char* value);

/*
 * Sends one API request (the inside of the request envelope). record_request: non-zero
 * writes the request to the exchange log when that log is on.
 * In logon mode, every call made while the session is not logged on sends the logon message
 * in place of its request: request_text itself is NOT sent, and the result and the reply
 * are those of the logon. Only after a logon was accepted do calls send their requests, so
 * a host in logon mode makes one call (with any request) to log on before its real work.
 * Returns 1 when a reply arrived and was accepted (read it with plx_response_text), 0 when it
 * was not (plx_error_text describes why), -1 when session or request_text is NULL.
 */
PLXCLIENT_C_API int plx_execute(plx_session* session, const char* request_text, int record_request);

/*
 * The text of the last reply, and the description of the last failure (empty after a
 * success). Both point into the session and stay valid until the next plx_execute,
 * plx_end_session or plx_session_destroy on it. NULL session gives "".
 */
PLXCLIENT_C_API const char* plx_response_text(const plx_session* session);
PLXCLIENT_C_API const char* plx_error_text(const plx_session* session);

/*
 * One line on the cause of the last failure, beside plx_error_text: the name that did not
 * resolve, the address and system text of a refused or timed-out connect, the TLS reason with
 * the peer's subject, the HTTP status line, a body cut short, which wait timed out. Empty after
 * a success; never holds the password. Valid as plx_error_text. NULL session gives "".
 */
PLXCLIENT_C_API const char* plx_failure_detail(const plx_session* session);

/*
 * The first error code of the last reply's failed response, as data ("" when there was none
 * or no reply arrived). Valid as plx_error_text. NULL session gives "".
 */
PLXCLIENT_C_API const char* plx_server_error_code(const plx_session* session);

/*
 * The kind of the last request's failure (PLX_FAILURE_NONE after an accepted reply, and
 * before the first request). NULL session gives PLX_FAILURE_NONE.
 */
PLXCLIENT_C_API enum plx_failure_kind plx_failure_kind(const plx_session* session);

/*
 * The kind's name, for example "name-lookup" or "certificate-not-trusted"; "none" for
 * PLX_FAILURE_NONE and "unknown" for a value that is no kind. Never NULL; static storage.
 */
PLXCLIENT_C_API const char* plx_failure_kind_name(enum plx_failure_kind kind);

/*
 * Whether the last reply, accepted (plx_execute returned 1), still holds a failed response
 * (a Status other than "Success"). Returns 1 when it does: then *code and *message (when not
 * NULL) point to the code and message of the first error of the first failed response ("" when
 * it has none), valid as plx_error_text. Returns 0 when it does not, or when the last request
 * was not accepted (*code and *message are then ""), -1 for a NULL session.
 */
PLXCLIENT_C_API int plx_reply_failed(const plx_session* session, const char** code,
                                     const char** message);

/*
 * Sets the observer of the exchanges that follow: fn is called with each line of the trace,
 * the same lines plx -v shows (address tried, connected, TLS version and cipher, the request's
 * head as lines beginning "> ", the reply's head as lines beginning "< ", bytes read), on the
 * thread that runs the exchange. Passwords, proxy credentials and cookie values read
 * "********". fn NULL switches the trace off. Returns 0, or -1 for a NULL session.
 */
PLXCLIENT_C_API int plx_set_trace(plx_session* session, plx_trace_fn fn, void* user);

/*
 * Logs on now, in a session made with logon_mode: sends the logon message unless the session
 * is logged on already. Returns 1 when the session is logged on (plx_response_text then holds
 * the logon's reply, when one was sent), 0 when the logon was not accepted (plx_error_text and
 * plx_failure_kind say why), -1 for a NULL session or one not in logon mode (plx_error_text
 * then says so). plx_execute keeps its own rule: called while not logged on, it logs on in
 * place of its request.
 */
PLXCLIENT_C_API int plx_logon(plx_session* session);

/*
 * How the last request's exchange went (the logon's in its place): each time in seconds from
 * its start (the connect, or the reuse of a kept connection) to the end of that step, 0 for a
 * step that did not happen (no name to look up, a reused connection, plain HTTP, a reply that
 * never came); the bytes written and read, heads included; whether the connection was kept
 * from an earlier exchange and whether the TLS handshake resumed a session.
 */
typedef struct plx_timings {
    double name_lookup;
    double connect;
    double tls;
    double request_sent;
    double first_byte;
    double total;
    unsigned long long bytes_written;
    unsigned long long bytes_read;
    int reused;
    int tls_resumed;
} plx_timings;

/* Fills *timings for the last request; 0, or -1 (nothing written) for a NULL argument. */
PLXCLIENT_C_API int plx_timings_get(const plx_session* session, plx_timings* timings);

/*
 * Starts the exchange log: opens file_name for writing (emptying it). rename_on_close:
 * non-zero renames the file with a time stamp when the log is closed by plx_end_session (or
 * by destroying a session in logon mode). Passwords never reach the log in the clear.
 * Returns 1 when the log is on, 0 when the file cannot be opened (the log stays off;
 * plx_failure_detail then says why, e.g. that the name is not a regular file), -1 for a NULL
 * argument.
 */
PLXCLIENT_C_API int plx_start_exchange_log(plx_session* session, const char* file_name,
                                           int rename_on_close);

/*
 * Logs off when logged on, then closes the exchange log. The session stays usable; in logon
 * mode the next plx_execute logs on again. NULL is allowed.
 */
PLXCLIENT_C_API void plx_end_session(plx_session* session);

/* 1 when the session has logged on (logon mode) and not yet logged off. */
PLXCLIENT_C_API int plx_is_logged_on(const plx_session* session);

/*
 * 1 once a write to the exchange log or the memory log of the session failed (a full disk,
 * for example); the log is then incomplete and writes nothing more. Requests are not affected.
 * 0 otherwise, and for NULL.
 */
PLXCLIENT_C_API int plx_log_write_failed(const plx_session* session);

/* Destroys the session (in logon mode it logs off first). NULL is allowed. */
PLXCLIENT_C_API void plx_session_destroy(plx_session* session);

/* The library version, for example "0.1.0". */
PLXCLIENT_C_API const char* plx_version(void);

#ifdef __cplusplus
}
#endif

#endif /* PLXCLIENT_CAPI_PLXCLIENT_H */
