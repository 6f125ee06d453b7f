// The one page of the client, with its status line and headers, as a format
// for mg_printf. The three %s are the field name, the request text and the
// reply text, both texts HTML-escaped; every other percent sign is doubled.
// There is no Content-Length: the response ends when the connection closes.
// The page may not be framed: a foreign page could otherwise show it
// invisibly and have the user's own clicks and typing submit a request.
// Clear-Site-Data empties the browser's storage for this origin, service
// workers included: another program that served the port while the client
// was down may have left a worker there that answers for the page. Not
// "cache": the browser then walks its whole HTTP cache before it shows the
// page, and the user's Back finds no reply to show. Not "cookies": they
// are the whole host's, every port's. Not "executionContexts": it reloads
// the user's own tabs.
#pragma once

#include <cstddef>

constexpr char page_template[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\n"
    "Clear-Site-Data: \"storage\"\r\n"
    "\r\n"
    "<html><head>"
    "<title>Kazarine 2</title>"
    "<meta name='viewport' content='width=device-width, initial-scale=1'>"
    "<link rel='icon' type='image/x-icon' href='favicon.ico'>"
    "<style>"
    "body{font-family:sans-serif;margin:1em;padding:0;background:#f7f9fb;color:#333;}"
    " .tab{display:inline-block;margin-right:10px;padding:6px 12px;background:#e0e0e0;"
    "cursor:pointer;border-radius:4px;}"
    " .tab.active{background:#4285f4;color:#fff;}"
    " .tab-content{display:none;margin-top:15px;}"
    " .tab-content.active{display:block;}"
    " form{margin-top:10px;max-width:500px;margin-left:auto;margin-right:auto;}"
    " .form-group{margin-bottom:16px;}"
    " label{margin-bottom:6px;display:block;font-weight:bold;}"
    " input[type=text], input[readonly]{padding:10px;font-size:16px;width:100%%;"
    "box-sizing:border-box;border:1px solid #ccc;border-radius:4px;}"
    " input[readonly]{background-color:#f9f9f9;color:#333;}"
    " input[type=submit]{padding:10px 20px;font-size:16px;background:#4285f4;color:white;"
    "border:none;border-radius:4px;cursor:pointer;width:100%%;}"
    " input[type=submit]:hover{background:#3367d6;}"
    "</style>"
    "<script>"
    "function switchTab(tab){"
    "document.getElementById('code').classList.remove('active');"
    "document.getElementById('eeprom').classList.remove('active');"
    "document.getElementById('tab_code').classList.remove('active');"
    "document.getElementById('tab_eeprom').classList.remove('active');"
    "document.getElementById(tab).classList.add('active');"
    "document.getElementById('tab_'+tab).classList.add('active');"
    "}"
    "</script>"
    "</head><body>"
    "<div>"
    "<div id='tab_code' class='tab active' onclick=\"switchTab('code')\">CODE</div>"
    "<div id='tab_eeprom' class='tab' onclick=\"switchTab('eeprom')\">EEPROM</div>"
    "</div>"
    "<div id='code' class='tab-content active'>"
    "<form method='POST'>"
    "<div class='form-group'>"
    "<label for='input'>Request:</label>"
    "<input type='text' id='input' name='%s' value='%s'>"
    "</div>"
    "<div class='form-group'>"
    "<input type='submit' value='Submit'>"
    "</div>"
    "<div class='form-group'>"
    "<label for='result'>Response:</label>"
    "<input type='text' id='result' value='%s' readonly>"
    "</div>"
    "</form>"
    "</div>"
    "<div id='eeprom' class='tab-content'>"
    "<p>EEPROM functionality is under development.</p>"
    "</div>"
    "</body></html>";

// The status line and headers of page_template, up to and with the empty
// line that ends them.
constexpr std::size_t page_head_length = [] {
    std::size_t end = 0;
    while (!(page_template[end] == '\r' && page_template[end + 1] == '\n' && page_template[end + 2] == '\r' &&
             page_template[end + 3] == '\n')) {
        ++end;
    }
    return end + 4;
}();

// The answer to a request for a service worker's script: there is none, so
// a worker that another program registered here fails its update check, and
// Clear-Site-Data removes it and the HTTP cache, where its pages may be.
constexpr char no_worker_response[] = "HTTP/1.1 404 Not Found\r\n"
                                      "Content-Type: text/plain\r\n"
                                      "Clear-Site-Data: \"cache\", \"storage\"\r\n"
                                      "\r\n"
                                      "No service worker here.\n";
