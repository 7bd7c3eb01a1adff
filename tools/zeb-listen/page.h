// The pages zeb-listen --http serves for people: "/" lists every agent with
// its state, problems first, and /agent/NAME shows one agent's latest
// figures and the sparklines of its last hour. Server-rendered HTML that
// needs no script and refreshes itself every 10 s; every text an agent sent
// is escaped, so a name or a label can only ever show as text.
//
// Main thread only, like the store they read; they allocate the page.
#pragma once

#include <string>
#include <string_view>

#include "prom_store.h"

// Appends the overview page. Applies the store's expiry rules first.
void page_overview(std::string& out, prom_store& store, prom_time now);
// Appends the page of the agent whose name (as its label shows it, without
// escapes) is name; false, with a page that says so, when there is none.
bool page_agent(std::string& out, prom_store& store, std::string_view name, prom_time now);

// Text for HTML content or a quoted attribute value: & < > " ' as
// references, bytes that are not UTF-8 and control characters other than
// tab and line feed as U+FFFD.
void html_append_text(std::string& out, std::string_view text);
// A path segment: every byte but letters, digits and - . _ ~ as %XX.
void url_append_segment(std::string& out, std::string_view text);
// A label value as the exposition escapes it, back to its text.
std::string prom_label_text(std::string_view escaped);
