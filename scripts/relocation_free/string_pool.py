"""Strings of a table gathered into one C array, each named by its offset.

A static PIE's start-up writes every pointer held in its data, so a table of
names kept as pointers costs a written page per few hundred entries in every
run. Kept as 16-bit offsets into one array of NUL-terminated strings, the
table is plain read-only data that the start-up never touches.
"""

# The offset that stands for a NULL name: the array is kept shorter than it.
NO_NAME = 0xFFFF


class StringPool:
    """Each distinct string once, in order of first use."""

    def __init__(self):
        self._offsets = {}
        self._lines = []
        self.size = 0

    def offset(self, text, c_literal=None):
        """The offset of TEXT (a str of ASCII), added when new; None for NULL.

        C_LITERAL is how the line shows it, when not simply quoted: the
        source's own literal, which the generated file keeps.
        """
        if text is None:
            return None
        if not text.isascii() or '\0' in text:
            raise ValueError(f'not a plain ASCII name: {text!r}')
        if text not in self._offsets:
            self._offsets[text] = self.size
            self._lines.append((c_literal or f'"{text}"', self.size))
            self.size += len(text) + 1
            if self.size >= NO_NAME:
                raise ValueError('the names no longer fit 16-bit offsets')
        return self._offsets[text]

    def lines(self, line_format):
        """One line per string: LINE_FORMAT with {literal} and {offset}."""
        return [line_format.format(literal=literal, offset=offset)
                for literal, offset in self._lines]
