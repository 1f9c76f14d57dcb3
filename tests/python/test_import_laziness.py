"""Importing the package loads nothing it does not need yet: the HTTP library is opened by the first
request, not by the import, nor by making or resuming a session."""

import os
import subprocess
import sys
import textwrap

import pytest


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the HTTP library is loaded lazily on Linux")
def test_import_maps_no_http_library_until_a_request_needs_it():
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        from fake_provider import FakeProvider, json_response, openai_response
        import zelvor_code as z

        def curl_mapped():
            return any("libcurl" in line for line in open("/proc/self/maps"))

        print(curl_mapped())
        with FakeProvider() as fp:
            fp.enqueue(json_response(openai_response("hi")))
            acl = ('default_model = "openai/m"\\nproviders "openai" {\\n  apiKey = "k"\\n'
                   f'  base_url = "{fp.base_url}/v1"\\n  models "m" {{ }}\\n}}\\n')
            import tempfile
            agent = z.Agent.create(acl)
            opts = z.SessionOptions()
            opts.session_store = z.FileSessionStore(tempfile.mkdtemp())
            opts.session_id = "lazy"
            opts.planning_mode = "disabled"
            agent.session(tempfile.mkdtemp(), opts).save()
            print(curl_mapped())
            session = agent.resume_session("lazy", opts)
            print(curl_mapped())
            session.send("hello")
            print(len(fp.requests), curl_mapped())
    """)
    fixtures = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")
    out = subprocess.run([sys.executable, "-c", code, fixtures], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "False", "False", "1", "True"]
