-- wrk: each request carries one of the cookies in the file $SESSION_COOKIES ("name=value" a line),
-- cycling through them; each thread starts at its own place, so requests at once seldom share one.
local threads = 0
function setup(thread)
  thread:set("first", threads * 97)
  threads = threads + 1
end

function init(args)
  cookies = {}
  for line in io.lines(os.getenv("SESSION_COOKIES")) do cookies[#cookies + 1] = line end
  n = first or 0
end

function request()
  n = n + 1
  return wrk.format(nil, nil, { Cookie = cookies[(n % #cookies) + 1] })
end
