/* A host of the C API: logs on to the server (argument 1, default 127.0.0.1:8080) as "plx"
 * with the password in PLX_PASSWORD, reads a customer and logs off. No function lets a C++
 * exception out. */
#include <plxclient/plxclient.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const char* server = argc > 1 ? argv[1] : "127.0.0.1:8080";
    const char* password = getenv("PLX_PASSWORD");
    const char* error = NULL;
    int accepted;
    plx_session* s = plx_session_create(server, "plx", password ? password : "", 0 /* HTTPS */,
                                        1 /* logon mode */, &error);
    if (s == NULL) {
        fprintf(stderr, "%s\n", error);
        return 2;
    }
    plx_start_exchange_log(s, "exchange.log", 0);
    if (plx_execute(s, "<Request Object='System' Action='Logon'/>", 0) != 1) {
        fprintf(stderr, "%s\n", plx_error_text(s)); /* the logon was refused */
        plx_session_destroy(s);
        return 1;
    }
    accepted = plx_execute(s, "<Request Object='Customer' Action='Read'/>", 1);
    if (accepted == 1) {
        printf("%s\n", plx_response_text(s));
    } else {
        fprintf(stderr, "%s\n", plx_error_text(s));
    }
    plx_session_destroy(s); /* logs off */
    return accepted == 1 ? 0 : 1;
}
