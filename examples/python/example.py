# Logs on to the server (argument 1, default 127.0.0.1:8080) as "plx" with the password in
# PLX_PASSWORD, reads a customer, and logs off when the block ends.
import os
import sys

import plxclient

server = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1:8080"
with plxclient.Session(server, user="plx", password=os.environ["PLX_PASSWORD"],
                       logon=True, connect_timeout=5) as s:
    s.start_exchange_log("exchange.log")  # passwords appear as "********"
    print(s.execute("<Request Object='Customer' Action='Read'/>"))  # or raises RequestError
