-- wrk: the demo's request with the token given in $TOKEN, on keep-alive.
wrk.method = "POST"
wrk.body = '{"request":"echoAndModify","data":["abc"]}'
wrk.headers["global-token"] = os.getenv("TOKEN") or ""
