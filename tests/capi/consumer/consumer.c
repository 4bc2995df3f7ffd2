/* Logs on to the server given as the first argument, sends the request given as the second
 * one, prints the reply (or the failure text) and logs off. The password comes from the
 * variable PLX_PASSWORD. Exit status: 0 accepted, 1 not accepted, 2 set-up error. */
#include <stdio.h>
#include <stdlib.h>

#include <plxclient/plxclient.h>

int main(int argc, char** argv) {
    const char* error = NULL;
    const char* password = getenv("PLX_PASSWORD");
    plx_session* session;
    int accepted;

    if (argc != 5) {
        fprintf(stderr, "usage: consumer SERVER USER REQUEST LOGFILE\n");
        return 2;
    }
    session = plx_session_create(argv[1], argv[2], password, 0, 1, &error);
    if (session == NULL) {
        fprintf(stderr, "cannot create the session: %s\n", error);
        return 2;
    }
    if (plx_start_exchange_log(session, argv[4], 0) != 1) {
        fprintf(stderr, "cannot open the exchange log %s\n", argv[4]);
        plx_session_destroy(session);
        return 2;
    }
    /* In logon mode the first call logs on. */
    if (plx_execute(session, "<Request Object='System' Action='Logon'/>", 0) != 1) {
        fprintf(stderr, "logon failed: %s\n", plx_error_text(session));
        plx_session_destroy(session);
        return 1;
    }
    accepted = plx_execute(session, argv[3], 1);
    if (accepted == 1) {
        printf("%s\n", plx_response_text(session));
    } else {
        fprintf(stderr, "%s\n", plx_error_text(session));
    }
    printf("library %s, logged on: %d\n", plx_version(), plx_is_logged_on(session));
    plx_session_destroy(session); /* logs off */
    return accepted == 1 ? 0 : 1;
}
