#pragma once
// Text put into HTML or XML markup.

#include <string>
#include <string_view>

namespace corvanta::text {

// `text` with & < > " ' as &amp; &lt; &gt; &quot; &#39;: safe as element
// text and as a quoted attribute value (either quote) in HTML and in XML.
// The apostrophe is a character reference, not &apos;, which HTML 4
// readers do not know. Other bytes are copied as they are.
std::string markup_escaped(std::string_view text);

}  // namespace corvanta::text
