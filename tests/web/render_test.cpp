// The page renderer on its own: what each tag kind produces from a JSON
// context, that every inserted value is escaped, and which templates are
// refused before anything is rendered.

#include "web/render.hpp"

#include <gtest/gtest.h>

namespace quillmere::web {
namespace {

using nlohmann::json;

// One row of a table test: tmpl is rendered against context and must give expected exactly, while
// label only names the row when a check fails. The context is held by value, so a row can take a
// braced JSON literal or copy a shared object such as nested.
struct Case {
  const char* label;
  const char* tmpl;
  json context;
  const char* expected;
};

// Each row goes through both entry points, a parsed Template and the one-call render_page, so the
// two have to agree on the output.
TEST(Render, TagsFillFromTheContext) {
  // The first item has no title and takes T from the outer object, while the second has its own.
  // Both items carry a name, so the outer one must not show inside the section.
  const json nested = {{"name", "outer"},
                       {"title", "T"},
                       {"rows", {{{"name", "a"}}, {{"name", "b"}, {"title", "own"}}}}};
  // In the falsy row, null, the empty array, the empty string and the missing m skip their
  // sections, but the number 0 and the string x do not, which leaves 56. The inverted row mirrors
  // this: its first four sections show, while true and a filled list hide theirs. A comment ends
  // at the first closing braces, so the opening pair inside it starts no tag.
  const Case cases[] = {
      {"markup in a value is text",
       "<p>{{v}}</p>",
       {{"v", "<img src=x onerror=alert(1)>"}},
       "<p>&lt;img src&#61;x onerror&#61;alert(1)&gt;</p>"},
      {"every special byte", "{{v}}", {{"v", "&<>\"'`="}}, "&amp;&lt;&gt;&quot;&#39;&#96;&#61;"},
      {"quotes cannot leave an attribute",
       "<a title=\"{{v}}\">",
       {{"v", "\" onclick=\"x"}},
       "<a title=\"&quot; onclick&#61;&quot;x\">"},
      {"bytes that are not UTF-8 pass as they are",
       "[{{v}}]",
       {{"v", "a\xff\xfe<"}},
       "[a\xff\xfe&lt;]"},
      {"integers plain, floats as JSON writes them",
       "{{i}} {{u}} {{n}} {{f}}",
       {{"i", -42}, {"u", 18446744073709551615ull}, {"n", 0}, {"f", 1.5}},
       "-42 18446744073709551615 0 1.5"},
      {"booleans, null, objects and arrays as values",
       "[{{t}}|{{z}}|{{o}}|{{a}}]",
       {{"t", true}, {"z", nullptr}, {"o", {{"k", 1}}}, {"a", {1, 2}}},
       "[true|||]"},
      {"missing names render empty", "[{{nope}}{{a.nope}}{{nope.b}}]", {{"a", {{"b", 1}}}}, "[]"},
      {"dotted names walk into objects", "{{a.b.c}}", {{"a", {{"b", {{"c", "deep"}}}}}}, "deep"},
      {"dotted name stops at a non-object", "[{{a.b}}]", {{"a", "text"}}, "[]"},
      {"section over an array pushes each item", "{{#rows}}<{{name}}:{{title}}>{{/rows}}", nested,
       "<a:T><b:own>"},
      {"lookup falls back to outer frames",
       "{{#rows}}{{name}}/{{#title}}{{title}}{{/title}};{{/rows}}", nested, "a/T;b/own;"},
      {"the current item of a list of strings",
       "{{#l}}({{.}}){{/l}}",
       {{"l", {"x<", "y"}}},
       "(x&lt;)(y)"},
      {"section over an object pushes it",
       "{{#o}}{{k}}-{{top}}{{/o}}",
       {{"o", {{"k", "in"}}}, {"top", "up"}},
       "in-up"},
      {"true renders once, false not",
       "{{#t}}yes{{/t}}{{#f}}no{{/f}}",
       {{"t", true}, {"f", false}},
       "yes"},
      {"falsy values skip a section",
       "{{#z}}1{{/z}}{{#e}}2{{/e}}{{#s}}3{{/s}}{{#m}}4{{/m}}{{#n}}5{{/n}}{{#s2}}6{{/s2}}",
       {{"z", nullptr}, {"e", json::array()}, {"s", ""}, {"n", 0}, {"s2", "x"}},
       "56"},
      {"inverted sections show what sections skip",
       "{{^z}}1{{/z}}{{^e}}2{{/e}}{{^s}}3{{/s}}{{^m}}4{{/m}}{{^t}}5{{/t}}{{^l}}6{{/l}}",
       {{"z", nullptr}, {"e", json::array()}, {"s", ""}, {"t", true}, {"l", {1}}},
       "1234"},
      {"nested sections of the same name",
       "{{#a}}{{#a}}{{v}}{{/a}}{{/a}}",
       {{"a", {{"a", {{"v", "in"}}}}}},
       "in"},
      {"comments vanish", "a{{! a comment with {{braces }}b", json::object(), "ab"},
      {"blanks inside tags are ignored", "{{ v }}{{# s }}x{{/ s }}", {{"v", 1}, {"s", true}}, "1x"},
      {"a section tag alone on its line takes the line",
       "<ul>\n  {{#l}}\n  <li>{{.}}</li>\n  {{/l}}\n</ul>\n",
       {{"l", {1, 2}}},
       "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>\n"},
      {"a variable alone on its line keeps it", "a\n{{v}}\nb", {{"v", "x"}}, "a\nx\nb"},
      {"a context that is not an object", "[{{v}}{{.}}]", json("top"), "[top]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = Template::parse(c.tmpl);
    // A failed ASSERT leaves the test at once, so value() is not reached for a refused template;
    // the rows after it do not run either.
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed.value().render(c.context), c.expected);
    // A refusal becomes a marker text that no row expects, so it is reported as an ordinary
    // mismatch.
    EXPECT_EQ(render_page(c.tmpl, c.context).value_or("<failed>"), c.expected);
  }
}

// Names are resolved once per pushed item: each item must still answer with
// its own keys, fall back to outer frames for the ones it lacks, and a key
// holding null must hide the outer value as a missing one does not.
TEST(Render, EachItemResolvesItsOwnNames) {
  // The keys run from k0 to k39: k39 is the last one present, k40 is one past the end and renders
  // empty, and top is found only in the outer frame, which gives 7-39-!.
  json wide = json::object();
  for (int i = 0; i < 40; ++i) wide["k" + std::to_string(i)] = i;  // more keys than the body uses
  // In the first row b exists only inside items. Item one adds it and gives A1C; item two replaces
  // a and finds no b, giving 2C; the empty object gives AC; the last gives A43, in the order of
  // the template. The three-level row searches from the inside out: under the first b item, v is 3
  // from c and then 1 from a, with w as W from the root; the second b item supplies w as 2, hence
  // 3212.
  const Case cases[] = {
      {"items with different keys",
       "{{#l}}[{{a}}{{b}}{{c}}]{{/l}}",
       {{"a", "A"},
        {"c", "C"},
        {"l", {{{"b", 1}}, {{"a", 2}, {"zz", 0}}, json::object(), {{"c", 3}, {"b", 4}}}}},
       "[A1C][2C][AC][A43]"},
      {"a null key hides the outer value",
       "{{#l}}[{{a}}]{{/l}}",
       {{"a", "out"}, {"l", {{{"a", nullptr}}, {{"b", 1}}}}},
       "[][out]"},
      {"keys that sort before, between and after",
       "{{#l}}{{B}}{{a}}{{é}}{{~}}{{/l}}",
       {{"l", {{{"B", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"~", 4}, {"A", 0}, {"b", 0}, {"\xff", 0}}}}},
       "1234"},
      {"an object with many keys",
       "{{#w}}{{k7}}-{{k39}}-{{k40}}{{top}}{{/w}}",
       {{"w", wide}, {"top", "!"}},
       "7-39-!"},
      {"objects, strings and lists mixed in one list",
       "{{#l}}<{{.}}{{n}}>{{/l}}",
       {{"n", "o"}, {"l", {"s", {{"n", 1}}, 2, json::array({"x"}), nullptr}}},
       "<so><1><2o><o><o>"},
      {"three levels, the middle lacking the name",
       "{{#a}}{{#b}}{{#c}}{{v}}{{w}}{{/c}}{{/b}}{{/a}}",
       json::parse(
           R"({"v": 0, "w": "W", "a": {"v": 1, "b": [{"x": 0}, {"w": 2}], "c": [{"v": 3}, {}]}})"),
       "3W1W3212"},
      {"dotted names start from the resolved first part",
       "{{#l}}{{o.k}}|{{/l}}",
       {{"o", {{"k", "outer"}}}, {"l", {json::object(), {{"o", {{"k", "own"}}}}, {{"o", 5}}}}},
       "outer|own||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = Template::parse(c.tmpl);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    // The innermost match is final for a dotted name: where an item's o is 5, o.k renders empty
    // although the outer o has a k. A null in a list still counts as an item, so the body runs for
    // it and n comes from outside.
    EXPECT_EQ(parsed.value().render(c.context), c.expected);
  }
}

TEST(Render, TemplatesThatCannotBeRenderedSafelyAreRefused) {
  struct Bad {
    const char* tmpl;
    // Byte position of the opening braces of the tag at fault, not of the place where parsing gave
    // up. With the sections closed in the wrong order, two opening tags of 6 bytes each come
    // first, so the bad closing tag is at 12; for an unclosed section it is the opening tag that
    // counts.
    std::size_t offset;
  };
  const Bad cases[] = {
      {"a{{{v}}}", 1},  // would insert unescaped
      {"{{&v}}", 0},    // the same, other spelling
      {"{{ &v }}", 0},
      {"x{{#a}}open", 1},                // never closed
      {"{{#a}}{{#b}}{{/a}}{{/b}}", 12},  // closed in the wrong order
      {"{{/a}}", 0},                     // closes nothing
      {"ok {{v", 3},                     // tag without its end
      {"{{}}", 0},                       // no name
      {"{{#}}{{/}}", 0},
      {"{{a..b}}", 0},
      {"{{.a}}", 0},
      {"{{> partial}}", 0},         // no pages to include
      {"{{=<% %>=}}", 0},           // delimiter changes are not supported
      {"{{<block}}{{/block}}", 0},  // nor blocks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto parsed = Template::parse(c.tmpl);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind, base::ErrorKind::bad_input);
    const std::string at = "at byte " + std::to_string(c.offset) + ": ";
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The colon in the prefix keeps an offset of 1 from matching a message about byte 12.
    EXPECT_EQ(parsed.error().text.rfind(at, 0), 0u) << parsed.error().text;
    EXPECT_GT(parsed.error().text.size(), at.size()) << "the fault is not named";
    // The context makes a and b true and fills v, so the empty result has to come from the
    // template and not from a lack of data.
    EXPECT_FALSE(render_page(c.tmpl, {{"v", "<b>"}, {"a", true}, {"b", true}}).has_value());
  }
}

// A partial is another page of the set, spliced in where it stands and
// filled from the context there.
TEST(Render, PartialsIncludeOtherPagesOfTheSet) {
  // The head page ends in a newline and the row page does not, which matters when a partial stands
  // alone on its line: the tag's own newline goes, and the one in the page takes its place.
  const PageSources pages = {
      {"p/head.html", "<meta content=\"{{token}}\">\n<title>{{title}}</title>\n"},
      {"p/row.html", "<li>{{name}}{{#tag}}[{{.}}]{{/tag}}</li>"},
      {"p/nested.html", "({{> p/row.html}})"},
  };
  const json context = {{"token", "t<"},
                        {"title", "outer"},
                        {"rows", {{{"name", "a"}, {"tag", {"x"}}}, {{"title", "own"}}}}};
  // In the section row the partial sees the same frames as the text around it. The second item has
  // no name or tag and neither has the root, so its list element is empty, while the title after
  // it is its own.
  const Case cases[] = {
      {"filled from the outer context", "<head>\n{{> p/head.html}}\n</head>", context,
       "<head>\n<meta content=\"t&lt;\">\n<title>outer</title>\n</head>"},
      {"inside a section, from each item and the frames around it",
       "{{#rows}}{{> p/row.html}}{{title}};{{/rows}}", context, "<li>a[x]</li>outer;<li></li>own;"},
      {"alone on an indented line, each of its lines indented",
       "<head>\n  {{> p/head.html}}\n</head>", context,
       "<head>\n  <meta content=\"t&lt;\">\n  <title>outer</title>\n</head>"},
      {"within a line, as it is", "a {{>p/nested.html}} b", {{"name", "n"}}, "a (<li>n</li>) b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The page set goes in at parsing, so partials are looked up here; render gets nothing but the
    // context.
    auto parsed = Template::parse(c.tmpl, &pages);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed.value().render(c.context), c.expected);
  }
}

TEST(Render, PartialsThatCannotBeSplicedAreRefused) {
  // The set is not const because the chain pages are added below. The second page of the ping and
  // pong pair includes the first from inside a section, yet the loop must still be refused, since
  // parsing has no context to tell whether x is set.
  PageSources pages = {
      {"self.html", "a{{> self.html}}"},
      {"ping.html", "{{> pong.html}}"},
      {"pong.html", "{{#x}}{{> ping.html}}{{/x}}"},
      {"open.html", "{{#x}}never closed"},
      {"raw.html", "{{{v}}}"},
      {"closes.html", "{{/x}}"},
  };
  // chain1 to chainN, each including the next: from chain1 they nest one
  // deeper than the bound.
  const std::size_t last = PARTIAL_DEPTH + 1;
  // With a bound of 3, for example, last is 4: the loop writes chain1 to chain3, each naming the
  // next, and chain4 is plain text. Entering at chain1 then nests four deep and entering at chain2
  // three.
  for (std::size_t i = 1; i < last; ++i)
    pages["chain" + std::to_string(i)] = "{{> chain" + std::to_string(i + 1) + "}}";
  // The chain has to end in a page that exists, or its last include would name no page and the
  // accepted case below could not parse.
  pages["chain" + std::to_string(last)] = "end";
  struct Bad {
    const char* tmpl;
    // Position in the outer template, even when the fault lies inside a page: the unclosed section
    // in open.html is reported at 6, where the tag that includes it starts.
    std::size_t offset;
    // A fragment that must occur in the message, so that a row cannot pass by being refused at the
    // right place for another reason.
    const char* says;
  };
  const Bad cases[] = {
      {"x{{> missing.html}}", 1, "names no page"},
      {"{{> }}", 0, "no usable name"},
      {"{{> self.html}}", 0, "includes itself"},
      {"{{> ping.html}}", 0, "includes itself"},
      {"{{> chain1}}", 0, "deeper than"},
      {"{{#x}}{{> open.html}}{{/x}}", 6, "never closed"},  // sections do not cross a partial
      {"{{> closes.html}}", 0, "closes no section"},
      {"{{> raw.html}}", 0, "unescaped"},  // the refused forms stay refused inside one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto parsed = Template::parse(c.tmpl, &pages);
    ASSERT_FALSE(parsed.ok());
    const std::string at = "at byte " + std::to_string(c.offset) + ": ";
    EXPECT_EQ(parsed.error().text.rfind(at, 0), 0u) << parsed.error().text;
    EXPECT_NE(parsed.error().text.find(c.says), std::string::npos) << parsed.error().text;
  }
  // As deep as the bound still parses.
  auto deepest = Template::parse("{{> chain2}}", &pages);
  ASSERT_TRUE(deepest.ok()) << deepest.error().text;
  EXPECT_EQ(deepest.value().render(json::object()), "end");
}

TEST(Render, HtmlEscapeCoversTheAttributeBreakers) {
  EXPECT_EQ(html_escape("/a b/&c"), "/a b/&amp;c");
  // The length is given because a plain literal would stop at the NUL; the byte has to come
  // through unchanged.
  EXPECT_EQ(html_escape(std::string("x\0y", 3)), std::string("x\0y", 3));
  EXPECT_EQ(html_escape("<img src=x onerror=alert(1)>"),
            "&lt;img src&#61;x onerror&#61;alert(1)&gt;");
}

// One parsed template serves many pages: a large list renders in full and the
// tree is not changed by rendering.
TEST(Render, OneParsedTemplateRendersManyContexts) {
  auto parsed =
      Template::parse("{{#rows}}<tr id=\"r{{i}}\">{{name}}</tr>\n{{/rows}}{{^rows}}none{{/rows}}");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  json rows = json::array();
  std::string expected;
  // The expected text is built beside the rows, and the index is in both the id and the name, so a
  // lost, repeated or swapped row shows. Row 7 has the name n<7 and must come out as n&lt;7.
  for (int i = 0; i < 5000; ++i) {
    rows.push_back({{"i", i}, {"name", "n<" + std::to_string(i)}});
    expected += "<tr id=\"r" + std::to_string(i) + "\">n&lt;" + std::to_string(i) + "</tr>\n";
  }
  EXPECT_EQ(parsed.value().render({{"rows", rows}}), expected);
  // The empty list is rendered between two full ones, so anything a rendering left behind in the
  // tree would change this result or the next.
  EXPECT_EQ(parsed.value().render({{"rows", json::array()}}), "none");
  EXPECT_EQ(parsed.value().render({{"rows", rows}}), expected);
}

}  // namespace
}  // namespace quillmere::web
