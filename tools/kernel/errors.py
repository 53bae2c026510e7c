class NoVerdict(Exception):
    """No verdict came back: the reason is the message."""
