-- wrk: the demo's request with the body read from $BODY_FILE and the token
-- given in $TOKEN, on keep-alive.
wrk.method = "POST"
local file = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.body = file:read("*a")
file:close()
wrk.headers["global-token"] = os.getenv("TOKEN") or ""
