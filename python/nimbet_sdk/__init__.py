"""Minimal package shell hosting the native core ``nimbet_sdk._nimbet_native``.

The real host package lives elsewhere; this shell only makes the extension
importable under its package name.
"""
