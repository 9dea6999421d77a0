# http_wire: what the HTTP servers put on the wire, the library's writes
# compiled once for all of them.
corvanta_module(http_wire PCH net DEPS Boost::headers)
