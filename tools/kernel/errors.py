"""What the kernel tooling raises when it cannot come to a verdict."""


class NoVerdict(Exception):
    """No verdict came back: the reason is the message."""
