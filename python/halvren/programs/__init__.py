"""The lab tasks as programs: halvren-log, halvren-capture and halvren-view."""
