"""Wrong on purpose: both checkers must report the call below, which they
can only do when they read the stubs."""

import tilvane

tilvane.startHttpServer("web/index.html", port="eight thousand")
