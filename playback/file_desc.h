// placeholder: declares int ZrPlaybackGetFileDesc(CZrFileDescList*), owned by the reader work
#pragma once
