"""nimbet: traces AI agents from the bytes on their connections.

`nimbet_sdk.capture.start()` (or `nimbet run -- COMMAND`) taps a running
Python agent's traffic; `python -m nimbet_sdk.inspect replay` reads captures.
Both feed one router over the native core ``nimbet_sdk._nimbet_native``.
Importing the package installs nothing: capture starts only when asked.
"""
