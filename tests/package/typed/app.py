"""A small typed application on the installed modules: mypy --strict and
pyright check it against the stubs the package ships (see typedTest.py)."""

import asyncio

import tilvane
import webviewRenderer


def shout(value: str) -> str:
    return value.upper()


async def later(seconds: str) -> str:
    await asyncio.sleep(float(seconds))
    request: tilvane.Request = tilvane.currentRequest()
    request.progress({"slept": seconds})
    return request.name


@tilvane.inThread
def folder(title: str) -> str:
    chosen = webviewRenderer.selectFolderDialog(title)
    return chosen if isinstance(chosen, str) else chosen.decode()


def main(port: int) -> None:
    tilvane.add("shout", shout)
    tilvane.add("later", later)
    tilvane.add("folder", folder)
    webviewRenderer.setMinSize(320, 200)
    try:
        tilvane.startHttpServer("web/index.html", port, "127.0.0.1", run=False)
    except tilvane.ServerException as error:
        print("cannot serve:", error)


if __name__ == "__main__":
    main(0)
