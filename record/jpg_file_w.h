// placeholder: declares class IZrJPGFileW (default constructor), owned by the writer work
#pragma once
