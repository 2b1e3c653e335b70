-- wrk script: POST of a 4 KB URL-encoded article to /finished-edit/.
local paragraph = "An article paragraph with *emphasis*, `code` and a [link](https://example.com/page).\n\n"
local article = string.rep(paragraph, 46)  -- about 4 KB of Markdown

local function urlencode(text)
  return (text:gsub("[^%w%-%._~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "editor-textarea=" .. urlencode(article)
